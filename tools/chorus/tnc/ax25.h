// AX.25 frames as packet applications hand them to the TNC: the address
// field (destination, source, up to eight digipeaters), the control byte and,
// for information frames, the protocol identifier. What comes off the air
// or from a client is hostile: parse() checks every length and bit it relies
// on and says what is wrong instead of reading past the end.
//
// The monitor line is the form packet operators read:
//   SRC>DEST,DIGI1*,DIGI2: <UI C pid=F0 len=5> info
// a '*' marks a digipeater that has repeated the frame; the summary gives the
// frame type, command (C) or response (R), the sequence numbers, the poll or
// final bit (P/F) and the protocol identifier; the info text shows printable
// ASCII as it is and every other byte as <0xNN>.
#ifndef CHORUS_TOOLS_AX25_H
#define CHORUS_TOOLS_AX25_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace chorus::ax25 {

inline constexpr std::size_t address_bytes = 7;
inline constexpr std::size_t max_digipeaters = 8;
inline constexpr uint8_t control_ui = 0x03;
inline constexpr uint8_t pid_no_layer3 = 0xF0;

struct Address {
    std::string call;   // upper-case letters and digits, no padding
    int ssid = 0;       // 0..15
    bool flag = false;  // destination/source: the C bit; digipeater: has repeated
};

enum class Kind { information, supervisory, unnumbered };

struct Frame {
    Address destination, source;
    std::vector<Address> digipeaters;
    uint8_t control = 0;
    std::optional<uint8_t> pid;  // information and UI frames only
    std::vector<uint8_t> info;

    Kind kind() const;
    bool is_ui() const { return (control & ~0x10) == control_ui; }
};

struct ParseResult {
    std::optional<Frame> frame;
    std::string error;  // why not, when frame is empty
};

// A frame without its FCS.
ParseResult parse(std::span<const uint8_t> bytes);

// "N0CALL-7", or "N0CALL" for SSID 0.
std::string to_string(const Address &a);
// Parses "CALL" or "CALL-SSID" (1..6 letters or digits, SSID 0..15; lower
// case is taken as upper case). Empty on anything else.
std::optional<Address> parse_address(std::string_view text);

// A UI frame: what a client's unproto request goes out as.
std::vector<uint8_t> encode_ui(const Address &destination, const Address &source,
                               std::span<const Address> digipeaters, uint8_t pid,
                               std::span<const uint8_t> info);

// "<UI C pid=F0 len=5>" without the brackets' surroundings.
std::string control_summary(const Frame &f);
// The info bytes, printable ASCII kept, the rest as <0xNN>.
std::string printable(std::span<const uint8_t> bytes);
// The whole monitor line, or "not AX.25 (why): " and the bytes printable.
std::string monitor_line(std::span<const uint8_t> bytes);

}  // namespace chorus::ax25

#endif
