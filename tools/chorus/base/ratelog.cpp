/*
 * Holds one Window per kind of event, all guarded by mutex_. report() and tick() first expire the
 * windows that have run their interval, and report() then prints the line or holds it back. With a
 * burst of 5, 1000 events in one interval print 5 lines, and the summary counts 995.
 */
#include "base/ratelog.h"

#include <cstdio>

namespace chorus {

RateLimitedLog::RateLimitedLog(Output out, Clock::duration interval, unsigned burst)
    : out_(std::move(out)), interval_(interval), burst_(burst) {}

RateLimitedLog::~RateLimitedLog() {
    flush();
}

// The caller holds mutex_ and has seen held above 0. start and printed are left for the caller to
// set.
void RateLimitedLog::summarise(Window &w, Clock::time_point now) {
    const double secs = std::chrono::duration<double>(now - w.start).count();
    char tail[96];
    std::snprintf(tail, sizeof tail, " [%llu more like this in %.0f s]",
                  static_cast<unsigned long long>(w.held), secs);
    out_(w.last + tail);
    w.held = 0;
    w.last.clear();
}

void RateLimitedLog::expire(Clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window &w = it->second;
        if (now - w.start < interval_) {
            ++it;
            continue;
        }
        if (w.held == 0) {
            it = windows_.erase(it);  // quiet again: the next event prints at once
            continue;
        }
        // Still flooding: the summary stands for this interval, and the next
        // one counts from here without printing single lines again.
        summarise(w, now);
        w.start = now;
        // A full count makes report() hold every further line; only an interval with nothing held
        // erases the window and allows a new burst.
        w.printed = burst_;
        ++it;
    }
}

void RateLimitedLog::report(std::string_view kind, std::string line, Clock::time_point now) {
    std::lock_guard g(mutex_);
    expire(now);
    auto it = windows_.find(kind);
    if (it == windows_.end()) {
        Window fresh;
        fresh.start = now;
        it = windows_.emplace(std::string(kind), std::move(fresh)).first;
    }
    Window &w = it->second;
    if (w.printed < burst_) {
        ++w.printed;
        // out_ runs with mutex_ held, so it must not call back into this object.
        out_(line);
        return;
    }
    ++w.held;
    w.last = std::move(line);
}

void RateLimitedLog::tick(Clock::time_point now) {
    std::lock_guard g(mutex_);
    expire(now);
}

void RateLimitedLog::flush() {
    std::lock_guard g(mutex_);
    const auto now = Clock::now();
    for (auto &[kind, w] : windows_)
        if (w.held > 0) summarise(w, now);
    windows_.clear();
}

}  // namespace chorus
