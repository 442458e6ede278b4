// Log lines that cannot flood: a client, a full queue or a noisy device can
// raise the same event thousands of times a second, and one line each would
// bury everything else (and fill a disk).
//
// Each kind of event may print a few lines per interval as they come; the
// rest are counted, and one summary line per interval says how many there
// were and repeats the last of them. Thread-safe.
#ifndef CHORUS_TOOLS_RATELOG_H
#define CHORUS_TOOLS_RATELOG_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace chorus {

class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;
    using Output = std::function<void(const std::string &line)>;

    explicit RateLimitedLog(Output out, Clock::duration interval = std::chrono::seconds(5),
                            unsigned burst = 5);
    // Prints outstanding summaries.
    ~RateLimitedLog();
    RateLimitedLog(const RateLimitedLog &) = delete;
    RateLimitedLog &operator=(const RateLimitedLog &) = delete;

    // One occurrence of the event `kind` (a fixed name), described by line.
    void report(std::string_view kind, std::string line, Clock::time_point now = Clock::now());
    // Prints the summaries of intervals that have ended: call it now and then
    // so that the count of a flood that stopped is not held back.
    void tick(Clock::time_point now = Clock::now());
    // Prints every outstanding summary at once (at the end of a run).
    void flush();

private:
    struct Window {
        Clock::time_point start;
        unsigned printed = 0;
        uint64_t held = 0;  // counted, not printed
        std::string last;
    };
    void summarise(Window &w, Clock::time_point now);
    void expire(Clock::time_point now);

    Output out_;
    Clock::duration interval_;
    unsigned burst_;
    std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace chorus

#endif
