// The station page's live data: two fixed-size rings of ready-made
// Server-Sent Events, one for waterfall lines and one for everything else,
// read by any number of viewers each with its own cursor. Memory does not
// grow with viewers or time: a viewer that falls behind the ring skips to
// its oldest message instead of holding data back.
#ifndef CHORUS_TOOLS_STATIONFEED_H
#define CHORUS_TOOLS_STATIONFEED_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace chorus {

class StationFeed {
public:
    enum class Stream { events, lines };
    struct Cursor {
        uint64_t events = 0, lines = 0;  // sequence number of the next message to read
    };
    struct Batch {
        std::vector<std::shared_ptr<const std::string>> messages;
        bool skipped = false;  // the reader fell behind and lost messages
        bool closed = false;
    };

    StationFeed(std::size_t event_capacity, std::size_t line_capacity);

    void publish(Stream s, std::string message);
    // A new viewer: every event still held (the history it needs to show
    // the files and reports so far) and the last backlog_lines lines.
    Cursor join(std::size_t backlog_lines) const;
    // Messages after the cursor, waiting up to timeout for some; advances
    // the cursor.
    Batch next(Cursor &c, std::chrono::milliseconds timeout);
    // Wakes every waiting viewer for good.
    void close();

private:
    struct Ring {
        std::size_t capacity;
        std::deque<std::shared_ptr<const std::string>> items;
        uint64_t next = 0;  // sequence number of the next message published
        uint64_t first() const { return next - items.size(); }
    };
    Ring &ring(Stream s) { return s == Stream::events ? events_ : lines_; }
    static void take(Ring &r, uint64_t &cursor, Batch &out);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Ring events_, lines_;
    bool closed_ = false;
};

}  // namespace chorus

#endif
