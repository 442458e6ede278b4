/*
 * Translates between the AGW byte stream and Message, and between messages and AX.25 frames.
 * Decoder collects a client's bytes and hands on each complete message, and encode builds the
 * bytes for the other direction. monitor_message and raw_message wrap a frame for clients, while
 * unproto_frame turns a client's request into a frame to send. Decoder alone keeps state between
 * calls, so each client's stream needs its own.
 */
#include "tnc/agw.h"

namespace chorus::agw {

namespace {

// Byte positions in the header. The bytes between the fields (1 to 3, 5, 7 and 32 to 35) are sent
// as zero and ignored on reading.
constexpr std::size_t kind_offset = 4;
constexpr std::size_t pid_offset = 6;
constexpr std::size_t call_from_offset = 8;
constexpr std::size_t call_to_offset = 18;
constexpr std::size_t length_offset = 28;

// Works byte by byte, so neither the host's byte order nor alignment matters: 00 01 00 00 reads as
// 256. The casts come before the shifts because a top byte of 0x80 or more would not fit a signed
// int.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A call-sign field: up to the first NUL, never past the field.
std::string call_field(std::span<const uint8_t> field) {
    std::string s;
    for (uint8_t b : field) {
        if (b == 0) break;
        s += static_cast<char>(b);
    }
    return s;
}

std::string shown(const std::string &s) {
    return ax25::printable({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
}

// Writes at most 9 characters, so the field's tenth byte stays the terminating NUL. It writes no
// zeros itself and relies on encode having cleared the header.
void put_call(uint8_t *p, const std::string &call) {
    for (std::size_t i = 0; i < call.size() && i + 1 < call_field_bytes; ++i)
        p[i] = static_cast<uint8_t>(call[i]);
}

std::string path_text(const ax25::Frame &f) {
    std::string s;
    for (const auto &d : f.digipeaters)
        s += (s.empty() ? " Via " : ",") + ax25::to_string(d) + (d.flag ? "*" : "");
    return s;
}

// Sent is tested first, so the station's own UI frame is 'T' and not 'U'.
char monitor_kind(const ax25::Frame &f, bool sent) {
    if (sent) return 'T';
    if (f.kind() == ax25::Kind::information) return 'I';
    return f.is_ui() ? 'U' : 'S';
}

}  // namespace

std::vector<uint8_t> encode(const Message &m) {
    std::vector<uint8_t> out(header_bytes, 0);
    out[0] = m.port;
    out[kind_offset] = static_cast<uint8_t>(m.kind);
    out[pid_offset] = m.pid;
    put_call(&out[call_from_offset], m.call_from);
    put_call(&out[call_to_offset], m.call_to);
    put_le32(&out[length_offset], static_cast<uint32_t>(m.data.size()));
    out.insert(out.end(), m.data.begin(), m.data.end());
    return out;
}

bool Decoder::feed(std::span<const uint8_t> bytes,
                   const std::function<void(const Message &)> &on_message) {
    // Once broken, the decoder stays so: without a believable length there is no telling where the
    // next header starts.
    if (broken_) return false;
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    std::size_t pos = 0;
    while (buf_.size() - pos >= header_bytes) {
        const uint8_t *h = buf_.data() + pos;
        const uint32_t length = le32(h + length_offset);
        // Tested before waiting for the data, so a huge announced length cannot keep the buffer
        // growing. Messages ahead of the bad header have already been delivered.
        if (length > max_data) {
            broken_ = true;
            buf_.clear();
            return false;
        }
        // With a length of 10 and 40 bytes buffered, only 4 data bytes are there: all 40 stay
        // until a later call completes the message.
        if (buf_.size() - pos - header_bytes < length) break;
        Message m;
        m.port = h[0];
        m.kind = static_cast<char>(h[kind_offset]);
        m.pid = h[pid_offset];
        m.call_from = call_field({h + call_from_offset, call_field_bytes});
        m.call_to = call_field({h + call_to_offset, call_field_bytes});
        m.data.assign(h + header_bytes, h + header_bytes + length);
        pos += header_bytes + length;
        // on_message must not call feed on this decoder: pos is local, so the inner call would
        // start again at the front of the buffer.
        on_message(m);
    }
    // Removes all consumed messages in one go, instead of moving the remainder once per message.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    return true;
}

std::optional<Message> monitor_message(std::span<const uint8_t> frame, bool sent,
                                       const std::string &clock) {
    const auto r = ax25::parse(frame);
    if (!r.frame) return std::nullopt;
    const ax25::Frame &f = *r.frame;
    Message m;
    m.kind = monitor_kind(f, sent);
    m.pid = f.pid.value_or(0);
    m.call_from = ax25::to_string(f.source);
    m.call_to = ax25::to_string(f.destination);
    const std::string head = " 1:Fm " + m.call_from + " To " + m.call_to + path_text(f) + " <" +
                             ax25::control_summary(f) + ">[" + clock + "]\r";
    // The data is the heading line, then the frame's information with a carriage return if there
    // is any, then a NUL.
    m.data.assign(head.begin(), head.end());
    m.data.insert(m.data.end(), f.info.begin(), f.info.end());
    if (!f.info.empty()) m.data.push_back('\r');
    m.data.push_back(0);
    return m;
}

Message raw_message(std::span<const uint8_t> frame) {
    Message m;
    m.kind = 'K';
    m.data.push_back(0);  // KISS data frame, port 0
    m.data.insert(m.data.end(), frame.begin(), frame.end());
    return m;
}

std::optional<std::vector<uint8_t>> unproto_frame(const Message &m, std::string &error) {
    const auto from = ax25::parse_address(m.call_from);
    const auto to = ax25::parse_address(m.call_to);
    if (!from || !to) {
        // Names the sender's call if that is the bad one, otherwise the destination's; when both
        // are bad only the sender's is reported.
        error = "bad call sign '" + shown(from ? m.call_to : m.call_from) + "'";
        return std::nullopt;
    }
    std::vector<ax25::Address> digis;
    std::span<const uint8_t> info = m.data;
    if (m.kind == 'V') {
        if (info.empty()) {
            error = "no digipeater count";
            return std::nullopt;
        }
        const std::size_t n = info[0];
        // The count is one byte, followed by 10 bytes per digipeater, so two of them need at least
        // 21 bytes. This check keeps the subspan calls below within the data.
        if (n > ax25::max_digipeaters || info.size() < 1 + n * call_field_bytes) {
            error = "digipeater list of " + std::to_string(n) + " does not fit";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::string text =
                call_field(info.subspan(1 + i * call_field_bytes, call_field_bytes));
            const auto d = ax25::parse_address(text);
            if (!d) {
                error = "bad digipeater '" + shown(text) + "'";
                return std::nullopt;
            }
            digis.push_back(*d);
        }
        // What follows the list is the frame's information; it may be empty.
        info = info.subspan(1 + n * call_field_bytes);
    }
    return ax25::encode_ui(*to, *from, digis, m.pid, info);
}

}  // namespace chorus::agw
