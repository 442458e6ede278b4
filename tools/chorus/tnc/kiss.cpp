/*
 * Puts KISS frames into their escaped wire form and takes them out of a byte stream again.
 * encode() stands alone; Decoder carries its state and partial frame from one feed() to the next,
 * so each stream needs its own. A FEND completes a frame through finish(), while a bad escape or
 * excess length counts the loss and skips input up to the next FEND.
 */
#include "tnc/kiss.h"

namespace chorus::kiss {

namespace {

void put_escaped(std::vector<uint8_t> &out, uint8_t b) {
    if (b == FEND) {
        out.push_back(FESC);
        out.push_back(TFEND);
    } else if (b == FESC) {
        out.push_back(FESC);
        out.push_back(TFESC);
    } else {
        out.push_back(b);
    }
}

}  // namespace

std::vector<uint8_t> encode(uint8_t port, uint8_t command, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(payload.size() + payload.size() / 8 + 4);
    out.push_back(FEND);
    // The type byte needs escaping too: port 12 with command 0 is 0xC0, the same value as FEND.
    // Only the low four bits of port survive the shift.
    put_escaped(out, static_cast<uint8_t>((port << 4) | (command & 0x0F)));
    for (uint8_t b : payload) put_escaped(out, b);
    out.push_back(FEND);
    return out;
}

void Decoder::finish(const std::function<void(const Frame &)> &on_frame) {
    if (!buf_.empty()) {
        Frame f;
        f.port = static_cast<uint8_t>(buf_[0] >> 4);
        f.command = static_cast<uint8_t>(buf_[0] & 0x0F);
        // Split into nibbles, 0xFF would read as command 15 on port 15; the whole value is kept as
        // the command instead.
        if (buf_[0] == return_from_kiss) f.command = return_from_kiss;
        f.payload.assign(buf_.begin() + 1, buf_.end());
        on_frame(f);
    }
    buf_.clear();
}

void Decoder::feed(std::span<const uint8_t> bytes,
                   const std::function<void(const Frame &)> &on_frame) {
    for (uint8_t b : bytes) {
        if (b == FEND) {
            // A FEND always ends whatever came before and opens the next frame,
            // so one broken frame never swallows the one after it.
            if (state_ == State::body)
                finish(on_frame);
            else if (state_ == State::escape)
                ++bad_escape_;
            // Also drops a frame cut off right after FESC, which was counted above but not
            // delivered.
            buf_.clear();
            state_ = State::body;
            continue;
        }
        switch (state_) {
            // Bytes before the first FEND, or after a dropped frame, belong to no usable frame and
            // are skipped uncounted.
            case State::hunt:
            case State::discard:
                break;
            case State::body:
                if (b == FESC) {
                    state_ = State::escape;
                    break;
                }
                buf_.push_back(b);
                break;
            case State::escape:
                if (b != TFEND && b != TFESC) {
                    ++bad_escape_;
                    buf_.clear();
                    state_ = State::discard;
                    break;
                }
                buf_.push_back(b == TFEND ? FEND : FESC);
                state_ = State::body;
                break;
        }
        // The type byte does not count against the payload limit.
        if (state_ == State::body && buf_.size() > limit_ + 1) {
            // With a limit of 1024, buf_ may hold 1025 bytes; the next one drops the frame at
            // once, without waiting for its end.
            ++oversize_;
            buf_.clear();
            buf_.shrink_to_fit();
            state_ = State::discard;
        }
    }
}

}  // namespace chorus::kiss
