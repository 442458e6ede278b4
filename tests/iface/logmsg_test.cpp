// The diagnostic hook and the host's optional sink for it.
#include "iface/logmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chorus.h"

namespace {

using line = std::pair<int, std::string>;

void record(void *user, int level, const char *text) {
    static_cast<std::vector<line> *>(user)->emplace_back(level, text);
}

class Logger : public ::testing::Test {
protected:
    std::vector<line> lines;
    void SetUp() override { setlogger(record, &lines); }
    void TearDown() override { setlogger(nullptr, nullptr); }
};

TEST_F(Logger, SinkGetsCompleteFormattedLines) {
    EXPECT_EQ(logmsg(1, "Sync: %d (%s-symbol)\n", 3, "half"), 0);
    logmsg(1, "Preamble at: %+.2fHz\n", -12.345);
    logmsg(0, "FEC errors: %s: %03d / %03d\n", "0 1 2", 7, 120);
    const std::vector<line> expected = {
        {1, "Sync: 3 (half-symbol)\n"},
        {1, "Preamble at: -12.35Hz\n"},
        {0, "FEC errors: 0 1 2: 007 / 120\n"},
    };
    EXPECT_EQ(lines, expected);
}

// The sink sees each text exactly as formatted: no newline is added to a
// text without one, and an over-long text is cut, not overrun.
TEST_F(Logger, TextsArriveExactlyAsFormatted) {
    logmsg(0, "out of memory");
    logmsg(1, "%s", "");
    logmsg(1, "%s\n", std::string(5000, 'x').c_str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], line(0, "out of memory"));
    EXPECT_EQ(lines[1].second, "");
    EXPECT_GT(lines[2].second.size(), 1000u);
    EXPECT_LT(lines[2].second.size(), 5000u);
}

TEST_F(Logger, NullLoggerDiscardsAgain) {
    logmsg(1, "kept\n");
    setlogger(nullptr, nullptr);
    EXPECT_EQ(logmsg(1, "dropped\n"), 0);
    EXPECT_EQ(lines, std::vector<line>{line(1, "kept\n")});
    std::vector<line> other;
    setlogger(record, &other);  // a new sink gets the user pointer given with it
    logmsg(0, "again\n");
    EXPECT_EQ(other, std::vector<line>{line(0, "again\n")});
    EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
