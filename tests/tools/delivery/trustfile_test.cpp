// The trust file: what a line may hold, and that any line that is not a
// call sign and a key refuses the whole file with its line number.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "delivery/trustfile.h"

namespace {

namespace sg = chorus::signing;

// Parses under the name "peers", which the messages start with, and returns the refusal's text, or
// an empty string if the file was accepted.
std::string error_of(const std::string &text) {
    try {
        sg::TrustFile::parse(text, "peers");
    } catch (const sg::TrustError &e) {
        return e.what();
    }
    return "";
}

TEST(TrustFile, ListsKeysByCallSignWithCommentsAndBlankLines) {
    const auto a = sg::StationKey::generate("W1AW"), b = sg::StationKey::generate("W1AW");
    const auto c = sg::StationKey::generate("DL1ABC");
    // Packs the permitted variations into one text: leading blanks, a lower-case call, a tab as
    // separator, a CRLF ending, a comment touching the key and a last line without a newline.
    const std::string text = "# peers met on 40 m\n\n  w1aw\t" +
                             sg::public_key_text(a.public_key()) + "  # old key\r\nW1AW " +
                             sg::public_key_text(b.public_key()) + "\nDL1ABC " +
                             sg::public_key_text(c.public_key()) + "#no space";
    const auto t = sg::TrustFile::parse(text, "peers");
    ASSERT_EQ(t.keys().size(), 3u);
    EXPECT_TRUE(t.lists("W1AW"));
    EXPECT_FALSE(t.lists("N0CALL"));
    // Listing a call twice adds a second key instead of replacing the first, so an old and a new
    // key can both count.
    EXPECT_EQ(t.keys_for("W1AW").size(), 2u);
    ASSERT_NE(t.find("W1AW", b.id()), nullptr);
    EXPECT_EQ(t.find("W1AW", b.id())->key, b.public_key());
    // A key counts only for the call it is listed for.
    EXPECT_EQ(t.find("DL1ABC", a.id()), nullptr);
    EXPECT_EQ(t.find("W1AW", c.id()), nullptr);
    // An empty file is valid and simply lists nobody.
    EXPECT_TRUE(sg::TrustFile::parse("", "empty").keys().empty());
}

TEST(TrustFile, HostileAndMalformedLinesRefuseTheFileWithTheirLine) {
    const std::string key = sg::public_key_text(sg::StationKey::generate("W1AW").public_key());
    struct Case {
        std::string line, says;
    };
    // Each line breaks one rule. Cutting or adding two digits gives 62 or 66, while the 'z' and
    // '0' keys have the right length and fail as keys. An escape character is refused even inside
    // a comment. The NUL case passes its length, 6, because the string would otherwise end at the
    // NUL.
    const std::vector<Case> cases = {
        {"W1AW", "expected a call sign and a public key, found 1 words"},
        {"W1AW " + key + " extra", "found 3 words"},
        {"W1 AW " + key, "found 3 words"},
        {"W1AW! " + key, "'W1AW!' is not a call sign"},
        {"TOOLONGCALL1 " + key, "is not a call sign"},
        {"W1AW " + key.substr(2), "not 64 hex digits"},
        {"W1AW " + key + "00", "not 64 hex digits"},
        {"W1AW " + std::string(64, 'z'), "not a valid Ed25519 public key"},
        {"W1AW " + std::string(64, '0'), "not a valid Ed25519 public key"},
        {"W1AW " + key + " # \x1b[2Jhidden", "control character"},
        {std::string("W1AW\0 ", 6) + key, "control character"},
        {"secret " + std::string(64, 'a'), "secret key file, not a trust file"},
        {std::string(2000, 'A'), "longer than 1024 characters"},
        {"\xc3\xa9W1AW " + key, "is not a call sign"},
    };
    for (const auto &c : cases) {
        // The comment line in front puts the bad line second, so the expected "peers:2: " also
        // shows that comment lines are counted.
        const std::string e = error_of("# first line\n" + c.line + "\n");
        EXPECT_NE(e.find("peers:2: "), std::string::npos) << c.line.substr(0, 40) << ": " << e;
        EXPECT_NE(e.find(c.says), std::string::npos) << c.line.substr(0, 40) << ": " << e;
    }
    // One byte over the limit, made of comment characters only, so the size is what gets it
    // refused.
    EXPECT_NE(error_of(std::string(sg::TrustFile::max_bytes + 1, '#')).find("not a trust file"),
              std::string::npos);
}

TEST(TrustFile, LoadReadsNoFurtherThanATrustFileCanBeLong) {
    // /dev/zero never reaches an end, so a load without a limit on what it reads would not return.
    // The other two paths are a file that does not exist and a directory.
    EXPECT_THROW(sg::TrustFile::load("/dev/zero"), sg::TrustError);
    EXPECT_THROW(sg::TrustFile::load("/nonexistent/peers"), sg::TrustError);
    EXPECT_THROW(sg::TrustFile::load("/"), sg::TrustError);
}

}  // namespace
