// The AGW TCP interface's messages: a 36-byte header (port, kind, PID, the
// two call signs, the data length) and the data. This unit only parses and
// builds messages; agwserver.h serves them.
//
// A client's header is hostile like any input from a socket: the data
// length is checked against a limit before anything is read or allocated,
// and call-sign fields need not be terminated.
#ifndef CHORUS_TOOLS_AGW_H
#define CHORUS_TOOLS_AGW_H

#include "tnc/ax25.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace chorus::agw {

inline constexpr std::size_t header_bytes = 36;
inline constexpr std::size_t call_field_bytes = 10;
// Longer data than any frame the TNC carries is a broken or hostile client.
inline constexpr std::size_t max_data = 2048;

struct Message {
    uint8_t port = 0;
    char kind = 0;
    uint8_t pid = 0;
    std::string call_from, call_to;  // up to the first NUL, at most 10 bytes
    std::vector<uint8_t> data;
};

std::vector<uint8_t> encode(const Message &m);

// Splits a client's byte stream into messages, whatever the reads' sizes.
class Decoder {
public:
    // Calls on_message for every complete message. Returns false once a
    // header announces more than max_data bytes: the stream cannot be
    // resynchronised, the client is to be dropped.
    bool feed(std::span<const uint8_t> bytes,
              const std::function<void(const Message &)> &on_message);

private:
    std::vector<uint8_t> buf_;
    bool broken_ = false;
};

// The monitor message of a frame for clients that asked for monitoring:
// 'I' for information frames, 'U' for UI frames, 'S' for the rest, 'T' for
// the TNC's own transmissions. Empty for a frame that is not AX.25.
std::optional<Message> monitor_message(std::span<const uint8_t> frame, bool sent,
                                       const std::string &clock);
// The raw message ('K'): a KISS command byte for port 0, then the frame.
Message raw_message(std::span<const uint8_t> frame);

// The frame a client's unproto request ('M', or 'V' with its digipeater
// list) asks for. Empty with the reason in error on a bad call sign or a
// digipeater list that does not fit the data.
std::optional<std::vector<uint8_t>> unproto_frame(const Message &m, std::string &error);

}  // namespace chorus::agw

#endif
