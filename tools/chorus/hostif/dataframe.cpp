/*
 * Cuts outgoing data into tagged, length-prefixed frames and rebuilds incoming frames from reads
 * of any size. Sending is one stateless call that returns all the wire bytes. Receiving is a small
 * state machine: feed() hands the remaining bytes to take_header() or take_body(), as in_body_
 * says, and drops the number of bytes the call reports as used. A reader holds the state of one
 * stream, so the bytes must be fed in order.
 */
#include "hostif/dataframe.h"

#include <algorithm>

namespace chorus::hostif {

std::string_view tag_text(DataTag tag) {
    switch (tag) {
        case DataTag::arq:
            return "ARQ";
        case DataTag::fec:
            return "FEC";
        case DataTag::err:
            return "ERR";
        case DataTag::idf:
            return "IDF";
    }
    return "ERR";
}

std::vector<std::uint8_t> encode_to_host(DataTag tag, std::span<const std::uint8_t> payload,
                                         std::size_t max_chunk) {
    // A max_chunk of 0 would divide by zero below; it is raised to 1, and anything above 1024 is
    // lowered to 1024.
    const std::size_t chunk = std::clamp<std::size_t>(max_chunk, 1, max_payload_to_host);
    const std::string_view tag_letters = tag_text(tag);
    std::vector<std::uint8_t> wire;
    const std::size_t frames = (payload.size() + chunk - 1) / chunk;
    wire.reserve(payload.size() + frames * (length_prefix_bytes + tag_bytes));
    for (std::size_t at = 0; at < payload.size(); at += chunk) {
        const std::size_t piece = std::min(chunk, payload.size() - at);
        // The length covers the tag too: 2500 bytes go out in pieces of 1024, 1024 and 452 with
        // lengths 1027, 1027 and 455, and 1027 is sent as 04 03 (hex).
        const std::size_t length = tag_bytes + piece;
        wire.push_back(static_cast<std::uint8_t>(length >> 8));
        wire.push_back(static_cast<std::uint8_t>(length & 0xFF));
        wire.insert(wire.end(), tag_letters.begin(), tag_letters.end());
        wire.insert(wire.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                    payload.begin() + static_cast<std::ptrdiff_t>(at + piece));
    }
    return wire;
}

void HostDataReader::feed(std::span<const std::uint8_t> bytes, const Handlers &handlers) {
    while (!bytes.empty()) {
        const std::size_t used =
            in_body_ ? take_body(bytes, handlers) : take_header(bytes, handlers);
        bytes = bytes.subspan(used);
    }
}

std::size_t HostDataReader::take_header(std::span<const std::uint8_t> bytes,
                                        const Handlers &handlers) {
    // Takes one byte per call, so a length split between two reads is still joined: 01 then 2C
    // (hex) gives 300.
    header_[header_filled_++] = bytes[0];
    if (header_filled_ < length_prefix_bytes) return 1;
    header_filled_ = 0;
    body_left_ = static_cast<std::size_t>(header_[0]) << 8 | header_[1];
    skipping_ = body_left_ > limit_;
    in_body_ = true;
    body_.clear();
    // Nothing is reserved for the announced length: memory follows the
    // bytes that really arrive.
    if (skipping_ && handlers.on_oversized) handlers.on_oversized(body_left_);
    // A frame of length zero is complete with its header.
    if (body_left_ == 0) take_body({}, handlers);
    return 1;
}

std::size_t HostDataReader::take_body(std::span<const std::uint8_t> bytes,
                                      const Handlers &handlers) {
    const std::size_t used = std::min(body_left_, bytes.size());
    if (!skipping_) {
        body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
    }
    body_left_ -= used;
    if (body_left_ == 0) {
        in_body_ = false;
        // The span points into body_, which the next header clears, so a handler must copy what it
        // wants to keep.
        if (!skipping_ && handlers.on_payload) handlers.on_payload(body_);
    }
    return used;
}

}  // namespace chorus::hostif
