#include "modem/hdlc.h"

namespace chorus::hdlc {

uint16_t crc16(std::span<const uint8_t> data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : data) {
        crc = static_cast<uint16_t>(crc ^ byte);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return static_cast<uint16_t>(crc ^ 0xFFFF);
}

void Encoder::bit(int b) {
    if (bits_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() = static_cast<uint8_t>(out_.back() | (1u << (bits_ % 8)));
    ++bits_;
}

std::vector<uint8_t> transmission_stream(std::span<const std::vector<uint8_t>> payloads) {
    Encoder enc;
    enc.flags(lead_flags);
    for (const auto &p : payloads) enc.frame(p);
    enc.flags(tail_flags);
    return enc.take();
}

std::size_t transmission_bits(std::span<const std::vector<uint8_t>> payloads) {
    std::size_t bits = 8 * (lead_flags + tail_flags);
    for (const auto &p : payloads) bits += Encoder::frame_bits(p);
    return bits;
}

void Encoder::flags(int n) {
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 8; ++k) bit((flag >> k) & 1);
}

namespace {

// Calls put(bit) for the stuffed bits of payload + FCS, without flags.
template <typename Put>
void stuffed(std::span<const uint8_t> payload, Put &&put) {
    const uint16_t fcs = crc16(payload);
    int ones = 0;
    auto byte = [&](uint8_t v) {
        for (int k = 0; k < 8; ++k) {
            const int b = (v >> k) & 1;
            put(b);
            ones = b ? ones + 1 : 0;
            if (ones == 5) {
                put(0);
                ones = 0;
            }
        }
    };
    for (uint8_t v : payload) byte(v);
    byte(static_cast<uint8_t>(fcs & 0xFF));
    byte(static_cast<uint8_t>(fcs >> 8));
}

}  // namespace

void Encoder::frame(std::span<const uint8_t> payload) {
    stuffed(payload, [this](int b) { bit(b); });
    flags(1);
}

std::size_t Encoder::frame_bits(std::span<const uint8_t> payload) {
    std::size_t n = 8;
    stuffed(payload, [&n](int) { ++n; });
    return n;
}

std::vector<uint8_t> Encoder::take() {
    // Continue the flag pattern to the byte boundary: a 0 and 1s, never six
    // 1s in a row after the closing flag's final 0.
    for (int k = 0; bits_ % 8 != 0; ++k) bit((flag >> (k % 8)) & 1);
    bits_ = 0;
    return std::move(out_);
}

void Decoder::reset() {
    inframe_ = false;
    overflow_ = false;
    shift_ = 0;
    acc_ = 0;
    accbits_ = 0;
    buf_.clear();
}

void Decoder::start() {
    frame_start_ = bits_;
    inframe_ = true;
    overflow_ = false;
    acc_ = 0;
    accbits_ = 0;
    buf_.clear();
}

// Called at a flag. The flag's first seven bits (0 and six 1s) have gone
// into the frame as data before the flag could be recognised, so a frame
// that was a whole number of bytes long ends with exactly seven bits over.
void Decoder::close(const std::function<void(std::span<const uint8_t>)> &on_frame) {
    if (overflow_) {
        ++counts_.aborted;
        return;
    }
    if (accbits_ != 7 || buf_.size() < min_bytes_) return;
    const std::span<const uint8_t> all(buf_);
    const auto payload = all.first(buf_.size() - 2);
    const auto fcs = static_cast<uint16_t>(buf_[buf_.size() - 2] | (buf_[buf_.size() - 1] << 8));
    if (crc16(payload) != fcs) {
        ++counts_.bad;
        return;
    }
    ++counts_.good;
    if (on_frame) on_frame(payload);
}

void Decoder::feed_bit(int b, const std::function<void(std::span<const uint8_t>)> &on_frame) {
    ++bits_;
    // The last eight raw bits, the newest in bit 7.
    shift_ = static_cast<uint8_t>((shift_ >> 1) | (b ? 0x80 : 0));
    if (shift_ == flag) {
        if (inframe_) close(on_frame);
        start();
        return;
    }
    if ((shift_ & 0xFE) == 0xFE) {
        // Seven 1s: abort. A frame with content is counted; the idle 1s of a
        // line between frames are not.
        if (inframe_ && (!buf_.empty() || accbits_ > 6)) ++counts_.aborted;
        inframe_ = false;
        return;
    }
    if (!inframe_ || overflow_) return;
    if ((shift_ & 0xFC) == 0x7C) return;  // a 0 after five 1s was stuffed by the sender
    acc_ = static_cast<uint8_t>(acc_ | (b ? 1u << accbits_ : 0u));
    if (++accbits_ == 8) {
        buf_.push_back(acc_);
        acc_ = 0;
        accbits_ = 0;
        if (buf_.size() > max_bytes_) overflow_ = true;
    }
}

void Decoder::feed(std::span<const uint8_t> bytes,
                   const std::function<void(std::span<const uint8_t>)> &on_frame) {
    for (uint8_t v : bytes)
        for (int k = 0; k < 8; ++k) feed_bit((v >> k) & 1, on_frame);
}

StretchVerdict judge_stretch(const Decoder &d, std::span<const uint8_t> bytes) {
    Decoder probe = d;
    const uint64_t start = probe.bits();
    std::size_t framed = 0;
    bool closed_good = false;
    // Inside on_frame the frame's start is still the one being closed.
    const auto on_frame = [&](std::span<const uint8_t>) {
        closed_good = true;
        framed += static_cast<std::size_t>(probe.bits() - std::max(probe.frame_start(), start));
    };
    uint8_t shift = 0;
    std::size_t bit = 0, last_flag = 0, unframed = 0;
    for (const uint8_t v : bytes)
        for (int k = 0; k < 8; ++k, ++bit) {
            const int b = (v >> k) & 1;
            closed_good = false;
            probe.feed_bit(b, on_frame);
            shift = static_cast<uint8_t>((shift >> 1) | (b ? 0x80 : 0));
            if (shift != flag) continue;
            // The stretch since the last flag: a good frame, or nothing but
            // this flag (and the rest of one that began before bytes).
            const std::size_t stretch = bit + 1 - last_flag;
            if (!closed_good && stretch > 8) unframed += stretch - 8;
            last_flag = bit + 1;
        }
    return {(framed + 7) / 8, (unframed + 7) / 8};
}

}  // namespace chorus::hdlc
