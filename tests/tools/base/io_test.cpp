// Files that appear whole or not at all, and never over a file that was not
// meant to be replaced, not even one that appears while the data is written.
#include "base/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using chorus::detail::NoReplace;

namespace {

std::vector<uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

// Reads to the end of the stream. On a FIFO that means blocking until a writer opens it and
// returning once the writer has closed it. A file that cannot be opened gives an empty string.
std::string content(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path &p, const std::string &s) {
    // The unnamed stream is closed at the end of the statement, so the content is complete before
    // the caller goes on.
    std::ofstream(p, std::ios::binary) << s;
}

// Directory order is unspecified, hence the sorting. Every entry is listed, so comparing with an
// exact list also exposes a temporary file left behind.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a folder of its own, named after process and test, so that tests running in
// parallel processes do not meet. SetUp clears it first, since an aborted run may have left one
// under the same name.
class IoFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("chorus-io-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

}  // namespace

TEST_F(IoFolder, AtomicWriteReplacesWithAnOrdinaryFileAndLeavesNoTemporary) {
    put(dir / "out.bin", "old");
    // The expected mode depends on the umask: 0666 without the bits of 022 is 0644. The mask
    // belongs to the whole process, so the old one is put back right after the write.
    const mode_t old_mask = umask(022);
    chorus::write_file_atomically((dir / "out.bin").string(), bytes("new content"));
    umask(old_mask);
    EXPECT_EQ(content(dir / "out.bin"), "new content");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(fs::status(dir / "out.bin").permissions() & fs::perms::all,
              fs::perms(0644));  // not the temporary file's private 0600
}

// A device or pipe named as the output (-o /dev/null, a FIFO) is written in
// place: a file renamed over it would replace the device itself.
TEST_F(IoFolder, AtomicWriteIntoAPipeWritesInPlace) {
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for writing waits for a reader, so the reading has to happen in a second
    // thread. The join comes before got is looked at, because until then the thread may still be
    // writing to it.
    std::thread reader([&] { got = content(fifo); });
    chorus::write_file_atomically(fifo.string(), bytes("through the pipe"));
    reader.join();
    EXPECT_EQ(got, "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"pipe"});
    EXPECT_TRUE(chorus::is_special_file(fifo.string()));
    EXPECT_FALSE(chorus::is_special_file(dir.string()));
    EXPECT_FALSE(chorus::is_special_file((dir / "none").string()));
}

TEST_F(IoFolder, UnpublishedFileLeavesNothingBehind) {
    {
        // The inner block ends the life of pending without it having been published, so its
        // destructor has run by the time the folder is listed.
        chorus::PendingFile pending((dir / "out.bin").string());
        chorus::write_all(pending.fd(), bytes("half"), "out.bin");
    }
    EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(IoFolder, MoveWithoutReplacingKeepsAnExistingFileEitherWay) {
    // Both mechanisms have to give the same results. Each pass removes the names it made, so the
    // second starts from an empty folder again.
    for (const NoReplace how : {NoReplace::rename, NoReplace::link}) {
        SCOPED_TRACE(how == NoReplace::rename ? "rename" : "link");
        put(dir / "from", "new");
        put(dir / "taken", "theirs");
        EXPECT_FALSE(chorus::detail::move_without_replacing((dir / "from").string(),
                                                            (dir / "taken").string(), how));
        EXPECT_EQ(content(dir / "taken"), "theirs");
        EXPECT_EQ(content(dir / "from"), "new");

        // A dangling link is a name in use too.
        fs::create_symlink(dir / "nowhere", dir / "link");
        EXPECT_FALSE(chorus::detail::move_without_replacing((dir / "from").string(),
                                                            (dir / "link").string(), how));
        // is_symlink looks at the link itself, whereas exists() would follow it to the missing
        // target and report false.
        EXPECT_TRUE(fs::is_symlink(dir / "link"));

        EXPECT_TRUE(chorus::detail::move_without_replacing((dir / "from").string(),
                                                           (dir / "free").string(), how));
        EXPECT_EQ(content(dir / "free"), "new");
        // A hard link alone would leave the data under both names, so the link variant must also
        // remove the source.
        EXPECT_FALSE(fs::exists(dir / "from"));
        fs::remove(dir / "free");
        fs::remove(dir / "taken");
        fs::remove(dir / "link");
    }
}

TEST_F(IoFolder, NewFileSkipsANameTakenWhileTheDataWasWritten) {
    // The argument counts the attempts: 0 gives rx.bin, 1 gives rx.bin.1. Creating the file inside
    // the callback puts the collision after the choice of name but before the data is in place, so
    // a check for existence made beforehand could not notice it.
    const auto name = [&](int i) {
        const fs::path p = dir / (i == 0 ? std::string("rx.bin") : "rx.bin." + std::to_string(i));
        // Another program takes the first name right after it was chosen.
        if (i == 0) put(p, "theirs");
        return p.string();
    };
    const std::string used = chorus::write_new_file(name, bytes("ours"));
    EXPECT_EQ(used, (dir / "rx.bin.1").string());
    EXPECT_EQ(content(dir / "rx.bin"), "theirs");
    EXPECT_EQ(content(dir / "rx.bin.1"), "ours");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"rx.bin", "rx.bin.1"}));
}

TEST_F(IoFolder, NewFileGivesUpCleanlyWhenEveryNameIsTaken) {
    put(dir / "same", "theirs");
    // The callback ignores the attempt number, so every try collides. The function must stop
    // trying at some point and throw, leaving neither its data nor a temporary file.
    EXPECT_THROW(chorus::write_new_file([&](int) { return (dir / "same").string(); }, bytes("x")),
                 std::runtime_error);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"same"});
    EXPECT_EQ(content(dir / "same"), "theirs");
}

TEST_F(IoFolder, ReadFileWholeOrANamedError) {
    std::string big(200000, '\0');
    // 7 and 256 have no common factor, so the pattern runs through all 256 byte values before
    // repeating. Zero bytes and line ends are among them, which a text-style read could cut short
    // or alter.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    put(dir / "big", big);
    EXPECT_EQ(chorus::read_file((dir / "big").string()), bytes(big));

    const struct {
        fs::path path;
        const char *message;
    } faults[] = {{dir / "missing", "missing: no such file"}, {dir, "is a folder"}};
    for (const auto &f : faults) {
        try {
            chorus::read_file(f.path.string());
            // Reached only when read_file returns without throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << f.path << " read";
        } catch (const std::runtime_error &e) {
            // Only a part of the message is compared, as the full path in it varies from run to
            // run.
            EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
        }
    }
}
