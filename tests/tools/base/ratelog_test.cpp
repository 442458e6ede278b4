// The rate-limited log on a simulated clock: a flood costs a few lines per
// interval whatever its size, every event is accounted for in a summary,
// and other kinds of event and quiet periods are not held back.
#include "base/ratelog.h"

#include <gtest/gtest.h>

#include <regex>

using chorus::RateLimitedLog;
using namespace std::chrono_literals;

namespace {

struct Captured {
    std::vector<std::string> lines;
    RateLimitedLog log{[this](const std::string &l) { lines.push_back(l); }, 5s, 3};
    // Events accounted for: single lines plus the counts in summaries.
    uint64_t accounted(const std::string &prefix) const {
        uint64_t n = 0;
        const std::regex summary(R"(\[(\d+) more like this in \d+ s\]$)");
        for (const auto &l : lines) {
            if (l.rfind(prefix, 0) != 0) continue;
            std::smatch m;
            n += std::regex_search(l, m, summary) ? std::stoull(m[1]) : 1;
        }
        return n;
    }
};

const auto t0 = RateLimitedLog::Clock::time_point{} + 1000s;

}  // namespace

TEST(RateLimitedLog, AFloodCostsAFewLinesPerIntervalAndEveryEventIsCounted) {
    Captured c;
    // 200 000 events over 12 s, a client's frames between them.
    constexpr int events = 200000;
    for (int i = 0; i < events; ++i) {
        const auto t = t0 + std::chrono::microseconds(i * 60);
        c.log.report("full", "full " + std::to_string(i), t);
        if (i % 50000 == 0) c.log.report("client", "client " + std::to_string(i), t);
    }
    c.log.tick(t0 + 20s);  // the flood stopped: its last count comes out
    EXPECT_EQ(c.accounted("full"), static_cast<uint64_t>(events));
    EXPECT_EQ(c.accounted("client"), 4u);
    EXPECT_LE(c.lines.size(), 3u + 3u + 4u) << "three single lines and one summary per interval";
    EXPECT_EQ(c.lines.front(), "full 0");
    EXPECT_NE(c.lines.back().find("full 199999 ["), std::string::npos) << c.lines.back();
}

TEST(RateLimitedLog, AfterAQuietIntervalTheNextEventPrintsAtOnce) {
    Captured c;
    for (int i = 0; i < 10; ++i) c.log.report("refused", "r" + std::to_string(i), t0);
    ASSERT_EQ(c.lines.size(), 3u);
    c.log.tick(t0 + 6s);   // summary of the 7 held back
    c.log.tick(t0 + 12s);  // a quiet interval closes the window
    c.log.report("refused", "later", t0 + 13s);
    EXPECT_EQ(c.lines.size(), 5u);
    EXPECT_EQ(c.lines.back(), "later");
    EXPECT_EQ(c.accounted("r"), 10u);
}

TEST(RateLimitedLog, OutstandingCountsAreFlushedAtTheEnd) {
    std::vector<std::string> lines;
    {
        RateLimitedLog log([&](const std::string &l) { lines.push_back(l); }, 5s, 1);
        for (int i = 0; i < 4; ++i) log.report("x", "x", t0);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("[3 more like this"), std::string::npos) << lines[1];
}
