/*
 * Turns link frames and stream segments into bytes and back. encode() sends a frame through a
 * Writer in a fixed order: common head, the fields of its kind, then the trailer if it has one.
 * parse() walks the same order with a Reader and accepts a payload only when each field fits and
 * no byte is left over, so a field added, moved or resized on one side must change at the same
 * place on the other. Encoding reports bad input by throwing, parsing by nullopt, and no state is
 * kept between calls.
 */
#include "arq/arqframe.h"

#include <algorithm>
#include <stdexcept>

namespace chorus::arq {

namespace {

// Wider integers are built from narrower ones, low half first, so u32(0x01020304) appends 04 03 02
// 01 whatever the byte order of the machine.
class Writer {
public:
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    // The length goes out as one byte, so the text must be at most 255 bytes; callers check it
    // before they get here.
    void text(const std::string &s) {
        u8(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
    Bytes out;
};

// Reads what Writer wrote. A read that runs short returns false but may already have consumed some
// bytes, so a caller has to stop at the first failure, as the short-circuit chains below do. at_
// never passes the end of in_, which keeps the subtractions of the remaining size from wrapping.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool u8(uint8_t &v) {
        if (at_ >= in_.size()) return false;
        v = in_[at_++];
        return true;
    }
    bool u16(uint16_t &v) {
        uint8_t a, b;
        if (!u8(a) || !u8(b)) return false;
        v = static_cast<uint16_t>(a | b << 8);
        return true;
    }
    bool u32(uint32_t &v) {
        uint16_t a, b;
        if (!u16(a) || !u16(b)) return false;
        // Widened before the shift: a uint16_t would be promoted to int, and a high half such as
        // 0x8000 shifted by 16 does not fit a 32-bit int.
        v = a | uint32_t{b} << 16;
        return true;
    }
    bool u64(uint64_t &v) {
        uint32_t a, b;
        if (!u32(a) || !u32(b)) return false;
        // Widened first as well, since shifting a 32-bit value by 32 is undefined.
        v = a | uint64_t{b} << 32;
        return true;
    }
    bool text(std::string &s, std::size_t max) {
        uint8_t n;
        // The length byte is checked against the caller's limit and against what is left before
        // anything is copied, so s stays untouched on failure.
        if (!u8(n) || n > max || in_.size() - at_ < n) return false;
        s.assign(in_.begin() + static_cast<long>(at_), in_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return true;
    }
    bool bytes(std::span<uint8_t> b) {
        if (in_.size() - at_ < b.size()) return false;
        std::copy_n(in_.begin() + static_cast<long>(at_), b.size(), b.begin());
        at_ += b.size();
        return true;
    }
    bool done() const { return at_ == in_.size(); }

private:
    std::span<const uint8_t> in_;
    std::size_t at_ = 0;
};

// Lets parse() refuse a byte before it is stored as a Kind. The segment kind 'S' is not in the
// list, so parse() returns nullopt for a segment and parse_segment() has to be used for it.
bool known_kind(uint8_t k) {
    switch (static_cast<Kind>(k)) {
        case Kind::connect:
        case Kind::accept:
        case Kind::burst:
        case Kind::poll:
        case Kind::answer:
        case Kind::disconnect:
        case Kind::bye:
        case Kind::open:
        case Kind::welcome:
        case Kind::stream:
        case Kind::call_again:
        case Kind::identify:
            return true;
    }
    return false;
}

// The stream header's flag bits; any other bit set is refused.
constexpr uint8_t flag_final = 1, flag_needs_answer = 2, flag_wants_turn = 4;
constexpr uint8_t known_flags = flag_final | flag_needs_answer | flag_wants_turn;

// Only the number of held ranges is checked here. Their order, and end not below offset, are up to
// the caller: read_stream() refuses a header that breaks them.
void write_stream(Writer &w, const StreamHeader &h) {
    if (h.held.size() > max_held_ranges)
        throw std::invalid_argument("more than " + std::to_string(max_held_ranges) +
                                    " held ranges");
    w.u16(h.number);
    w.u16(h.answers);
    w.u32(h.ack);
    w.u32(h.window);
    w.u8(static_cast<uint8_t>(h.held.size()));
    for (const Range &r : h.held) {
        w.u32(r.begin);
        w.u32(r.end);
    }
    // Final and wants_turn together, for example, give 1 | 4 = 5.
    w.u8(static_cast<uint8_t>((h.final ? flag_final : 0) |
                              (h.needs_answer ? flag_needs_answer : 0) |
                              (h.wants_turn ? flag_wants_turn : 0)));
    w.u32(h.offset);
    w.u32(h.end);
    w.u16(h.segments);
    w.u8(h.rung);
    w.u32(h.air_ms);
    w.u8(h.next_rung);
    // A negative figure travels as its two's complement: -35 goes out as 65501, and the cast to
    // int16_t in read_stream() brings -35 back.
    w.u16(static_cast<uint16_t>(h.snr_tenths));
    w.u16(h.corrections_permille);
    w.u16(h.frames_good);
    w.u16(h.frames_bad);
}

// Ranges in order, not empty, beyond the acknowledgement; segments within
// the span they announce.
bool read_stream(Reader &r, StreamHeader &h) {
    uint8_t held = 0, flags = 0;
    uint16_t snr = 0;
    if (!r.u16(h.number) || !r.u16(h.answers) || !r.u32(h.ack) || !r.u32(h.window) || !r.u8(held) ||
        held > max_held_ranges)
        return false;
    // Each range must begin strictly after the end of the one before, the first strictly after
    // ack. With ack 100, a range from 100 is refused because those bytes would belong to the
    // acknowledgement; after 150-200, one from 200 is refused because the two would be a single
    // range.
    uint32_t last = h.ack;
    for (uint8_t i = 0; i < held; ++i) {
        Range g;
        if (!r.u32(g.begin) || !r.u32(g.end) || g.begin <= last || g.end <= g.begin) return false;
        last = g.end;
        h.held.push_back(g);
    }
    if (!r.u8(flags) || (flags & ~known_flags) != 0 || !r.u32(h.offset) || !r.u32(h.end) ||
        h.end < h.offset || !r.u16(h.segments) || !r.u8(h.rung) || !r.u32(h.air_ms) ||
        !r.u8(h.next_rung) || !r.u16(snr) || !r.u16(h.corrections_permille) ||
        !r.u16(h.frames_good) || !r.u16(h.frames_bad))
        return false;
    h.final = (flags & flag_final) != 0;
    h.needs_answer = (flags & flag_needs_answer) != 0;
    h.wants_turn = (flags & flag_wants_turn) != 0;
    h.snr_tenths = static_cast<int16_t>(snr);
    return true;
}

// Accepts a call sign only if normalizing leaves it unchanged. Another spelling throws instead of
// being corrected silently, and parse() applies the same test on arrival.
std::string checked_call(const std::string &call) {
    const auto c = normal_call(call);
    if (!c || *c != call) throw std::invalid_argument("not a call sign: '" + call + "'");
    return *c;
}

// The characters a received request may hold; a single other one makes parse() refuse the whole
// answer. encode() checks only the length, so the text it is given must already keep to this set.
bool request_char(char c) {
    return (c >= '0' && c <= '9') || c == ',' || c == ' ' || c == '-' || c == ':' || c == '@' ||
           c == 'g';
}

// f.kind must be set before this call, as it decides which trailer is expected. Only the layout is
// read: neither the signature nor the tag is verified here. f gets its trailer only once every
// part was read.
bool read_trailer(Reader &r, Frame &f) {
    if (opens_session(f.kind)) {
        Handshake h;
        if (!r.u64(h.key) || !r.bytes(h.exchange) || !r.bytes(h.signature)) return false;
        f.handshake = h;
        return true;
    }
    Seal s;
    if (!r.u32(s.counter) || !r.bytes(s.tag)) return false;
    f.seal = s;
    return true;
}

}  // namespace

// Fields not given keep their defaults, and the call signs are not checked until encode().
Frame make_frame(Kind kind, uint16_t session, std::string from, std::string to) {
    Frame f;
    f.kind = kind;
    f.session = session;
    f.from = std::move(from);
    f.to = std::move(to);
    return f;
}

bool opens_session(Kind k) {
    return k == Kind::connect || k == Kind::accept;
}

Bytes encode(const Frame &f) {
    // Refuses a frame with both trailers, a handshake on a kind that opens no session, and a seal
    // on one that does. At most one trailer is therefore left to write at the end.
    if ((f.handshake && (f.seal || !opens_session(f.kind))) || (f.seal && opens_session(f.kind)))
        throw std::invalid_argument(std::string("a ") + kind_name(f.kind) +
                                    " frame with the wrong trailer");
    Writer w;
    w.u8(type_link);
    // The version follows from the trailer's presence, which is how parse() knows whether to
    // expect one.
    w.u8(f.authenticated() ? authenticated_version : link_version);
    w.u8(static_cast<uint8_t>(f.kind));
    w.u16(f.session);
    w.text(checked_call(f.from));
    w.text(checked_call(f.to));
    switch (f.kind) {
        case Kind::accept:
            w.u8(f.rung);
            break;
        case Kind::poll:
            w.u16(f.poll_burst);
            break;
        case Kind::burst:
            w.u64(f.burst.file);
            w.u16(f.burst.number);
            w.u8(f.burst.rung);
            w.u16(f.burst.frames);
            w.u32(f.burst.air_ms);
            break;
        case Kind::answer: {
            const Answer &a = f.answer;
            if (a.request.size() > max_request)
                throw std::invalid_argument("request text longer than " +
                                            std::to_string(max_request) + " bytes");
            w.u64(a.file);
            w.u16(a.burst);
            w.u8(static_cast<uint8_t>(a.status));
            w.u8(a.next_rung);
            w.u16(static_cast<uint16_t>(a.snr_tenths));
            w.u16(a.corrections_permille);
            w.u16(a.frames_good);
            w.u16(a.frames_bad);
            w.u16(a.needed);
            w.text(a.request);
            break;
        }
        case Kind::stream:
            write_stream(w, f.stream);
            break;
        case Kind::welcome:
            w.u8(f.rung);
            break;
        case Kind::connect:
        case Kind::disconnect:
        case Kind::bye:
        case Kind::open:
        case Kind::call_again:
        case Kind::identify:
            break;
    }
    if (f.handshake) {
        w.u64(f.handshake->key);
        w.bytes(f.handshake->exchange);
        w.bytes(f.handshake->signature);
    } else if (f.seal) {
        w.u32(f.seal->counter);
        w.bytes(f.seal->tag);
    }
    return w.out;
}

// Looks at the type byte alone, so it is also true for segments and for malformed frames.
bool is_link_frame(std::span<const uint8_t> payload) {
    return !payload.empty() && payload[0] == type_link;
}

std::optional<Frame> parse(std::span<const uint8_t> payload) {
    Reader r(payload);
    uint8_t type, version, kind;
    Frame f;
    // The order of the tests is the order of the bytes, and each local is tested only after its
    // read succeeded.
    if (!r.u8(type) || type != type_link || !r.u8(version) ||
        (version != link_version && version != authenticated_version) || !r.u8(kind) ||
        !known_kind(kind) || !r.u16(f.session) || !r.text(f.from, max_call) ||
        !r.text(f.to, max_call))
        return std::nullopt;
    f.kind = static_cast<Kind>(kind);
    const auto from = normal_call(f.from), to = normal_call(f.to);
    if (!from || *from != f.from || !to || *to != f.to) return std::nullopt;
    bool ok = true;
    switch (f.kind) {
        case Kind::accept:
            ok = r.u8(f.rung);
            break;
        case Kind::poll:
            ok = r.u16(f.poll_burst);
            break;
        case Kind::burst:
            ok = r.u64(f.burst.file) && r.u16(f.burst.number) && r.u8(f.burst.rung) &&
                 r.u16(f.burst.frames) && r.u32(f.burst.air_ms);
            break;
        case Kind::answer: {
            Answer &a = f.answer;
            uint8_t status;
            uint16_t snr;
            // The status is held to below status_count before the cast, so a new Status value also
            // needs that constant raised or its frames are refused.
            ok = r.u64(a.file) && r.u16(a.burst) && r.u8(status) && status < status_count &&
                 r.u8(a.next_rung) && r.u16(snr) && r.u16(a.corrections_permille) &&
                 r.u16(a.frames_good) && r.u16(a.frames_bad) && r.u16(a.needed) &&
                 r.text(a.request, max_request);
            // After a failed read, status and snr may never have been set, so leave before using
            // them.
            if (!ok) break;
            a.status = static_cast<Status>(status);
            a.snr_tenths = static_cast<int16_t>(snr);
            for (char c : a.request) ok = ok && request_char(c);
            break;
        }
        case Kind::stream:
            ok = read_stream(r, f.stream);
            break;
        case Kind::welcome:
            ok = r.u8(f.rung);
            break;
        case Kind::connect:
        case Kind::disconnect:
        case Kind::bye:
        case Kind::open:
        case Kind::call_again:
        case Kind::identify:
            break;
    }
    // A version 2 frame must have its trailer, while a version 1 frame with extra bytes fails the
    // done() test below.
    if (ok && version == authenticated_version) ok = read_trailer(r, f);
    if (!ok || !r.done()) return std::nullopt;
    return f;
}

// The bytes carry no length of their own: the receiver takes it from the payload size, so nothing
// may follow them.
Bytes encode(const Segment &s) {
    if (s.bytes.empty() || s.bytes.size() > max_segment)
        throw std::invalid_argument("a segment carries 1 to " + std::to_string(max_segment) +
                                    " bytes");
    Writer w;
    w.u8(type_link);
    w.u8(link_version);
    w.u8(segment_kind);
    w.u16(s.session);
    w.u32(s.offset);
    w.out.insert(w.out.end(), s.bytes.begin(), s.bytes.end());
    return w.out;
}

std::optional<Segment> parse_segment(std::span<const uint8_t> payload) {
    // Type, version and kind take 3 bytes, the session 2 and the offset 4. With 1 to 240 bytes of
    // data, payloads of 10 to 249 bytes pass.
    constexpr std::size_t head = 9;
    if (payload.size() <= head || payload.size() > head + max_segment) return std::nullopt;
    Reader r(payload);
    uint8_t type, version, kind;
    Segment s;
    if (!r.u8(type) || type != type_link || !r.u8(version) || version != link_version ||
        !r.u8(kind) || kind != segment_kind || !r.u16(s.session) || !r.u32(s.offset))
        return std::nullopt;
    // The last byte must stay addressable as a u32 offset.
    if (uint64_t{s.offset} + (payload.size() - head) > UINT32_MAX) return std::nullopt;
    s.bytes.assign(payload.begin() + head, payload.end());
    return s;
}

std::string cut_request(const std::string &text) {
    if (text.size() <= max_request) return text;
    // Entries are separated by ", ": keep whole entries only.
    std::string cut = text.substr(0, max_request + 1);
    // cut holds 201 characters, so the last separator that can be found starts at index 199 and
    // leaves 199 bytes. If there is none, the first entry alone is too long and the result is
    // empty.
    const auto at = cut.rfind(", ");
    return at == std::string::npos ? std::string() : cut.substr(0, at);
}

// The names are string literals, so the pointer stays valid. encode() puts them in its error text.
const char *kind_name(Kind k) {
    switch (k) {
        case Kind::connect:
            return "connect";
        case Kind::accept:
            return "accept";
        case Kind::burst:
            return "burst";
        case Kind::poll:
            return "poll";
        case Kind::answer:
            return "answer";
        case Kind::disconnect:
            return "disconnect";
        case Kind::bye:
            return "bye";
        case Kind::open:
            return "open";
        case Kind::welcome:
            return "welcome";
        case Kind::stream:
            return "stream header";
        case Kind::call_again:
            return "call again";
        case Kind::identify:
            return "identification";
    }
    return "?";
}

// "?" is reached only by a value outside the enumeration, which parse() does not produce.
const char *status_name(Status s) {
    switch (s) {
        case Status::need:
            return "need";
        case Status::complete:
            return "complete";
        case Status::not_heard:
            return "not heard";
        case Status::refused:
            return "refused";
    }
    return "?";
}

}  // namespace chorus::arq
