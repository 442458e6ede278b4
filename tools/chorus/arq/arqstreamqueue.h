// The two halves of a stream link's bytes at one end: what goes out, kept
// from the first byte the other station has not confirmed, and what comes
// in, put back in order from segments that arrive in any order, twice, or
// not at all. Offsets count bytes from the start of the link in each
// direction.
#ifndef CHORUS_TOOLS_ARQSTREAMQUEUE_H
#define CHORUS_TOOLS_ARQSTREAMQUEUE_H

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "arq/arqframe.h"

namespace chorus::arq {

class OutgoingStream {
public:
    // Bytes from the owner; false (nothing taken) when the link's offsets
    // would run past 4 GiB.
    bool append(std::span<const uint8_t> bytes);
    // What the other station reports: everything before ack and the held
    // ranges beyond it. False, and nothing changed, when the figures do not
    // fit what was sent (a confused or hostile station).
    bool acknowledge(uint32_t ack, std::span<const Range> held);

    uint32_t acked() const { return acked_; }
    uint32_t sent_end() const { return sent_end_; }
    uint32_t end() const { return acked_ + static_cast<uint32_t>(bytes_.size()); }
    // Bytes given and not yet confirmed.
    std::size_t unconfirmed() const { return bytes_.size(); }
    bool has_unconfirmed() const { return !bytes_.empty(); }

    // The pieces to send next, in order and at most max_segment bytes each:
    // from the acknowledgement up to limit, leaving out what the other
    // station holds already.
    std::vector<Range> pieces(uint32_t limit) const;
    std::vector<uint8_t> bytes(const Range &r) const;
    void mark_sent(uint32_t upto);

private:
    std::deque<uint8_t> bytes_;  // from acked_ on
    uint32_t acked_ = 0;
    uint32_t sent_end_ = 0;
    std::vector<Range> held_;  // beyond acked_, as last reported
};

class IncomingStream {
public:
    // capacity: bytes in order not yet taken plus bytes held out of order.
    explicit IncomingStream(std::size_t capacity) : capacity_(capacity) {}

    // A segment's bytes; returns how many of them were new. Bytes beyond
    // the window are dropped (the sender learns it from the window).
    std::size_t add(uint32_t offset, std::span<const uint8_t> bytes);
    uint32_t next() const { return next_; }
    // Held ranges beyond next(), the first max_held_ranges of them.
    std::vector<Range> held() const;
    uint32_t window() const;
    // The bytes in order that arrived since the last take.
    std::vector<uint8_t> take();
    std::size_t ready() const { return ready_.size(); }

private:
    std::size_t held_bytes() const;

    std::size_t capacity_;
    uint32_t next_ = 0;
    std::vector<uint8_t> ready_;
    std::map<uint32_t, Bytes> held_;  // by offset, not overlapping, beyond next_
};

}  // namespace chorus::arq

#endif
