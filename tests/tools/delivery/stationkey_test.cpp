// Station keys: the key file round trip, its permissions, files that are
// not key files, and signatures that verify only for the key and message
// they were made for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "delivery/stationkey.h"

namespace {

namespace fs = std::filesystem;
namespace sg = chorus::signing;

// Gives each test that uses it an empty directory of its own and removes it afterwards, so a key
// file saved by one test cannot be found by another.
class KeyFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep apart both runs going on at the same time and
        // tests within one run.
        dir = fs::temp_directory_path() /
              ("chorus-key-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that ended before TearDown may have left files under the same name.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char *name) const { return (dir / name).string(); }
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the mode changes. Setting the mode explicitly makes it exact whatever the umask.
    void put(const std::string &p, const std::string &text, fs::perms mode) const {
        std::ofstream(p) << text;
        fs::permissions(p, mode);
    }
    fs::path dir;
};

// Returns the reason a load was refused, or an empty string when the key loads. As an empty string
// contains none of the expected phrases, a file wrongly accepted fails the caller's check too.
std::string load_error(const std::string &p) {
    try {
        sg::StationKey::load(p);
    } catch (const sg::KeyError &e) {
        return e.what();
    }
    return "";
}

TEST_F(KeyFolder, SavedKeyIsPrivateAndLoadsAsTheSameKey) {
    const auto key = sg::StationKey::generate("dl1abc-10");
    EXPECT_EQ(key.call(), "DL1ABC-10");
    // Even a lax umask gives a key file that only its owner may read.
    const mode_t old_mask = umask(0);
    ASSERT_TRUE(key.save(path("station.key"), false));
    umask(old_mask);
    // Compared for equality, so the mode must be exactly 0600; with the umask at 0, any wider mode
    // asked for at creation would show here.
    EXPECT_EQ(fs::status(path("station.key")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    const auto back = sg::StationKey::load(path("station.key"));
    EXPECT_EQ(back.call(), "DL1ABC-10");
    EXPECT_EQ(back.public_key(), key.public_key());
    EXPECT_EQ(back.id(), key.id());
    const std::vector<uint8_t> msg{1, 2, 3};
    // Signing with the loaded key and verifying with the original public key shows that the secret
    // survived the round trip, not just the public part.
    EXPECT_TRUE(sg::verify(key.public_key(), msg, back.sign(msg)));

    // An existing key is replaced only when asked.
    const auto other = sg::StationKey::generate("DL1ABC-10");
    // The call is the same in both keys, so only the public key tells which of them the file
    // holds.
    EXPECT_FALSE(other.save(path("station.key"), false));
    EXPECT_EQ(sg::StationKey::load(path("station.key")).public_key(), key.public_key());
    ASSERT_TRUE(other.save(path("station.key"), true));
    EXPECT_EQ(sg::StationKey::load(path("station.key")).public_key(), other.public_key());
    EXPECT_EQ(fs::status(path("station.key")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KeyFolder, FilesThatAreNoUsableKeyAreRefusedWithTheReason) {
    const auto key = sg::StationKey::generate("W1AW");
    ASSERT_TRUE(key.save(path("good.key"), false));
    std::string text;
    // With NUL as the delimiter, getline runs past the newlines and takes the whole file in one
    // read.
    std::getline(std::ifstream(path("good.key")), text, '\0');
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;

    // 0600 plus read for group and others gives 0644, the mode the expected message quotes. The
    // other files put here are owner-only, so this check cannot hide their own reasons.
    put(path("open.key"), text, owner | fs::perms::group_read | fs::perms::others_read);
    // "secret " is 7 characters long, so an offset of 8 lands on the second digit of the secret.
    std::string damaged = text;
    // Another secret, still hex: not the listed public key.
    char &digit = damaged[damaged.find("secret ") + 8];
    // The digit must really change: '0' becomes '1', and anything else becomes '0'.
    digit = digit == '0' ? '1' : '0';
    put(path("damaged.key"), damaged, owner);
    put(path("trust.txt"), "W1AW " + sg::public_key_text(key.public_key()) + "\n", owner);
    // The text is kept from the line starting with "public" onwards, and what stood above it is
    // dropped.
    put(path("nocall.key"), text.substr(text.find("\npublic") + 1), owner);
    put(path("huge.key"), std::string(10000, '#'), owner);

    struct Case {
        const char *file, *says;
    };
    // missing.key is never written, so it stands for a path that cannot be opened.
    for (const Case &c : {Case{"open.key", "others may read this secret key (mode 0644)"},
                          Case{"damaged.key", "does not belong to the secret"},
                          Case{"trust.txt", "not a chorus station key"},
                          Case{"nocall.key", "needs a call and a secret"},
                          Case{"huge.key", "too long"}, Case{"missing.key", "cannot read"}}) {
        EXPECT_NE(load_error(path(c.file)).find(c.says), std::string::npos)
            << c.file << ": " << load_error(path(c.file));
    }
    EXPECT_THROW(sg::StationKey::generate("NOT A CALL"), sg::KeyError);
}

// Both keys carry the same call, so a signature refused under the other key is refused for the key
// itself.
TEST(StationKey, SignatureHoldsOnlyForItsKeyAndMessage) {
    const auto a = sg::StationKey::generate("W1AW");
    const auto b = sg::StationKey::generate("W1AW");
    const std::vector<uint8_t> msg{'h', 'i'}, other{'h', 'o'};
    const auto sig = a.sign(msg);
    EXPECT_TRUE(sg::verify(a.public_key(), msg, sig));
    EXPECT_FALSE(sg::verify(b.public_key(), msg, sig));
    EXPECT_FALSE(sg::verify(a.public_key(), other, sig));
    EXPECT_NE(a.id(), b.id());
    // Public keys as text: 64 hex digits of a point on the curve, nothing else.
    const std::string hex = sg::public_key_text(a.public_key());
    EXPECT_EQ(sg::parse_public_key(hex), a.public_key());
    // 63 digits here and 65 in the next check: a length off by one either way is refused. The last
    // two strings have the right length, so they fail on their content.
    EXPECT_FALSE(sg::parse_public_key(hex.substr(1)));
    EXPECT_FALSE(sg::parse_public_key(hex + "0"));
    EXPECT_FALSE(sg::parse_public_key(std::string(64, 'g')));
    EXPECT_FALSE(sg::parse_public_key(std::string(64, '0'))) << "a point of small order";
}

}  // namespace
