/*
 * Buffers a link's two directions by 32-bit stream offset. Outgoing bytes are appended, cut into
 * pieces, read out and marked as sent, but stay queued until an acknowledgement drops them, so
 * unconfirmed ones can be cut again. Incoming segments wait in a map of pieces until the gap
 * before them closes, then move to the ready buffer, which take empties to make room.
 */
#include "arq/arqstreamqueue.h"

#include <algorithm>
#include <iterator>

namespace chorus::arq {

bool OutgoingStream::append(std::span<const uint8_t> bytes) {
    // Added in 64 bits, since a 32-bit sum could wrap and pass the check.
    if (uint64_t{end()} + bytes.size() > UINT32_MAX) return false;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
}

bool OutgoingStream::acknowledge(uint32_t ack, std::span<const Range> held) {
    // Nothing can be confirmed that was never sent; an old report (ack
    // behind ours) still tells nothing new.
    if (ack > sent_end_) return false;
    for (const Range &r : held)
        if (r.end > sent_end_) return false;
    if (ack < acked_) return true;
    // The queue's front is the byte at acked_, so both move together; an equal ack erases nothing
    // but still refreshes held_.
    bytes_.erase(bytes_.begin(), bytes_.begin() + (ack - acked_));
    acked_ = ack;
    held_.assign(held.begin(), held.end());
    return true;
}

std::vector<Range> OutgoingStream::pieces(uint32_t limit) const {
    std::vector<Range> out;
    uint32_t at = acked_;
    const uint32_t stop = std::min(limit, end());
    auto held = held_.begin();
    // Needs held_ in ascending order. With acked_ 100, 150 to 200 held and stop 260, the pieces
    // are 100 to 150 and 200 to 260 if max_segment is at least 60.
    while (at < stop) {
        while (held != held_.end() && held->end <= at) ++held;
        if (held != held_.end() && held->begin <= at) {
            at = held->end;
            continue;
        }
        uint32_t piece_end = std::min<uint32_t>(stop, at + static_cast<uint32_t>(max_segment));
        if (held != held_.end()) piece_end = std::min(piece_end, held->begin);
        out.push_back({at, piece_end});
        at = piece_end;
    }
    return out;
}

std::vector<uint8_t> OutgoingStream::bytes(const Range &r) const {
    // Positions count from acked_, so a range must not start before it.
    const auto first = bytes_.begin() + (r.begin - acked_);
    return {first, first + (r.end - r.begin)};
}

void OutgoingStream::mark_sent(uint32_t upto) {
    // Resending an earlier piece must not lower the mark: acknowledge refuses reports beyond it.
    sent_end_ = std::max(sent_end_, std::min(upto, end()));
}

std::size_t IncomingStream::held_bytes() const {
    std::size_t n = 0;
    for (const auto &[at, b] : held_) n += b.size();
    return n;
}

uint32_t IncomingStream::window() const {
    const std::size_t used = ready_.size() + held_bytes();
    return used >= capacity_ ? 0 : static_cast<uint32_t>(capacity_ - used);
}

std::size_t IncomingStream::add(uint32_t offset, std::span<const uint8_t> bytes) {
    // Room in order from next_: what the owner has not taken yet counts.
    const uint64_t room = capacity_ > ready_.size() ? capacity_ - ready_.size() : 0;
    // Held pieces lie below this limit without overlapping, so ready and held bytes together stay
    // within capacity_.
    const uint64_t limit = uint64_t{next_} + room;
    uint64_t begin = std::max<uint64_t>(offset, next_);
    const uint64_t end = std::min<uint64_t>(uint64_t{offset} + bytes.size(), limit);
    std::size_t fresh = 0;
    // Fill the parts no held piece covers yet.
    auto it = held_.upper_bound(static_cast<uint32_t>(std::min<uint64_t>(begin, UINT32_MAX)));
    // The piece before may already cover begin.
    if (it != held_.begin()) {
        auto before = std::prev(it);
        begin = std::max<uint64_t>(begin, uint64_t{before->first} + before->second.size());
    }
    // With next_ 0 and 10 to 20 held, a segment 5 to 25 stores 5 to 10 and 20 to 25 and counts 10
    // fresh bytes.
    while (begin < end) {
        const uint64_t gap_end = it == held_.end() ? end : std::min<uint64_t>(end, it->first);
        if (begin < gap_end) {
            const auto from = bytes.begin() + static_cast<long>(begin - offset);
            held_.emplace(static_cast<uint32_t>(begin),
                          Bytes(from, from + static_cast<long>(gap_end - begin)));
            fresh += static_cast<std::size_t>(gap_end - begin);
        }
        if (it == held_.end()) break;
        begin = std::max<uint64_t>(begin, uint64_t{it->first} + it->second.size());
        ++it;
    }
    // Whatever now follows next_ without a gap is in order.
    for (auto first = held_.begin(); first != held_.end() && first->first == next_;
         first = held_.begin()) {
        ready_.insert(ready_.end(), first->second.begin(), first->second.end());
        next_ += static_cast<uint32_t>(first->second.size());
        held_.erase(first);
    }
    return fresh;
}

std::vector<Range> IncomingStream::held() const {
    std::vector<Range> out;
    for (const auto &[at, b] : held_) {
        const uint32_t end = at + static_cast<uint32_t>(b.size());
        if (!out.empty() && out.back().end == at) {
            out.back().end = end;
            continue;
        }
        // Checked after merging, so a touching piece still extends the last range.
        if (out.size() == max_held_ranges) break;
        out.push_back({at, end});
    }
    return out;
}

std::vector<uint8_t> IncomingStream::take() {
    std::vector<uint8_t> out;
    out.swap(ready_);
    return out;
}

}  // namespace chorus::arq
