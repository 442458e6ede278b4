// KISS framing between the TNC and packet applications.
//
// A KISS frame on the wire is FEND, a type byte (port in the high nibble,
// command in the low nibble), the payload with FEND and FESC escaped, FEND.
// Everything that arrives from a client is hostile: the decoder bounds the
// frame length, drops frames with broken escapes, and never lets one bad
// frame disturb the next one.
#ifndef CHORUS_TOOLS_KISS_H
#define CHORUS_TOOLS_KISS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace chorus::kiss {

inline constexpr uint8_t FEND = 0xC0;
inline constexpr uint8_t FESC = 0xDB;
inline constexpr uint8_t TFEND = 0xDC;
inline constexpr uint8_t TFESC = 0xDD;

// Low nibble of the type byte. 0xFF as a whole type byte leaves KISS mode
// on a serial TNC; over TCP it means nothing and is ignored like any other
// command this TNC does not know.
enum Command : uint8_t {
    data = 0,
    txdelay = 1,      // key-up delay, 10 ms units
    persistence = 2,  // p = (P + 1) / 256
    slottime = 3,     // 10 ms units
    txtail = 4,       // 10 ms units
    fullduplex = 5,   // 0 = half duplex (listen before keying)
    sethardware = 6,
};
inline constexpr uint8_t return_from_kiss = 0xFF;

// Longest payload accepted from a client (bytes, before escaping): the
// longest frame a receiving chorus takes. An AX.25 frame with a 256-byte
// information field and eight digipeaters is 330 bytes. Longer input comes
// from a faulty or hostile client and is dropped.
inline constexpr std::size_t max_payload = 1024;

struct Frame {
    uint8_t port = 0;
    uint8_t command = data;
    std::vector<uint8_t> payload;
};

// A complete escaped frame: FEND type payload FEND.
std::vector<uint8_t> encode(uint8_t port, uint8_t command, std::span<const uint8_t> payload);

// Incremental decoder for one byte stream (one client). Frames may arrive
// split across reads at any byte and several per read.
class Decoder {
public:
    explicit Decoder(std::size_t max_payload_bytes = max_payload) : limit_(max_payload_bytes) {}

    // Calls on_frame once per complete, well-formed frame in the order they
    // end in the stream. Empty frames (FEND FEND, used to resynchronise) are
    // skipped silently.
    void feed(std::span<const uint8_t> bytes, const std::function<void(const Frame &)> &on_frame);

    // Frames dropped: longer than the limit, or with FESC followed by
    // anything but TFEND/TFESC (a corrupt stream; sending it would put wrong
    // data on the air under a valid frame check).
    uint64_t oversize() const { return oversize_; }
    uint64_t bad_escape() const { return bad_escape_; }

private:
    enum class State { hunt, body, escape, discard };
    void finish(const std::function<void(const Frame &)> &on_frame);

    std::size_t limit_;
    State state_ = State::hunt;
    std::vector<uint8_t> buf_;  // type byte + unescaped payload
    uint64_t oversize_ = 0;
    uint64_t bad_escape_ = 0;
};

}  // namespace chorus::kiss

#endif
