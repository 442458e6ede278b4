/*
 * Each ring numbers its messages without gaps, so a cursor is just the next number wanted, and a
 * message's place in the ring is that number minus first(). One mutex guards both rings and the
 * closed flag. Messages are shared pointers, so a batch stays valid after the ring drops them.
 */
#include "station/stationfeed.h"

#include <algorithm>

namespace chorus {

StationFeed::StationFeed(std::size_t event_capacity, std::size_t line_capacity)
    : events_{std::max<std::size_t>(1, event_capacity), {}, 0},
      lines_{std::max<std::size_t>(1, line_capacity), {}, 0} {}

void StationFeed::publish(Stream s, std::string message) {
    {
        std::lock_guard g(mutex_);
        Ring &r = ring(s);
        r.items.push_back(std::make_shared<const std::string>(std::move(message)));
        // With capacity 3, after five messages next is 5 and first() is 2.
        if (r.items.size() > r.capacity) r.items.pop_front();
        ++r.next;
    }
    changed_.notify_all();
}

StationFeed::Cursor StationFeed::join(std::size_t backlog_lines) const {
    std::lock_guard g(mutex_);
    return {events_.first(), lines_.next - std::min<uint64_t>(backlog_lines, lines_.items.size())};
}

void StationFeed::take(Ring &r, uint64_t &cursor, Batch &out) {
    if (cursor < r.first()) {
        out.skipped = true;
        cursor = r.first();
    }
    for (; cursor < r.next; ++cursor) out.messages.push_back(r.items[cursor - r.first()]);
}

StationFeed::Batch StationFeed::next(Cursor &c, std::chrono::milliseconds timeout) {
    std::unique_lock g(mutex_);
    changed_.wait_for(
        g, timeout, [&] { return closed_ || c.events != events_.next || c.lines != lines_.next; });
    Batch out;
    out.closed = closed_;
    // Once closed, held messages are no longer delivered and the cursor stays put.
    if (closed_) return out;
    // Events come before lines in a batch, whatever order they were published in.
    take(events_, c.events, out);
    take(lines_, c.lines, out);
    return out;
}

void StationFeed::close() {
    {
        std::lock_guard g(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace chorus
