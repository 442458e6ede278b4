/*
 * Turns raw AX.25 bytes into Frame and Address values, builds UI frames in the other direction,
 * and renders frames as text for the monitor. Inbound, parse() reads addresses through
 * decode_address() until one carries the extension bit, then takes the control byte, the protocol
 * identifier where the frame type has one, and the rest as info. Outbound, encode_ui() writes the
 * same layout through encode_address(). monitor_line() joins parse(), control_summary() and
 * printable(), so a frame that fails to parse still gives a line. The functions keep no state
 * between calls.
 */
#include "tnc/ax25.h"

#include <cstdio>

namespace chorus::ax25 {

namespace {

constexpr std::size_t call_chars = 6;
constexpr std::size_t max_addresses = 2 + max_digipeaters;
constexpr uint8_t extension_bit = 0x01;
constexpr uint8_t flag_bit = 0x80;  // C bit, or H bit of a digipeater
// The two bits between SSID and C/H are reserved and sent as 1.
constexpr uint8_t reserved_bits = 0x60;
constexpr uint8_t poll_final_bit = 0x10;

bool is_call_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One address; the extension bit is read by the caller.
std::optional<Address> decode_address(std::span<const uint8_t, address_bytes> b,
                                      std::string &error) {
    // Each call sign character sits in the upper seven bits of its byte, so 'A' (0x41) travels as
    // 0x82. The low bit is the extension bit, which may be set only in the seventh byte.
    Address a;
    bool padding = false;
    for (std::size_t i = 0; i < call_chars; ++i) {
        if (b[i] & extension_bit) {
            error = "address extension bit inside a call sign";
            return std::nullopt;
        }
        const char c = static_cast<char>(b[i] >> 1);
        // Spaces may only fill the end: after the first one any other character is refused, so "AB
        // C" fails at the C while "AB" plus four spaces gives "AB".
        if (c == ' ') {
            padding = true;
            continue;
        }
        if (padding || !is_call_char(c)) {
            error = "bad call sign character " + printable(b.subspan(i, 1));
            return std::nullopt;
        }
        a.call += c;
    }
    if (a.call.empty()) {
        error = "empty call sign";
        return std::nullopt;
    }
    // The SSID is in bits 1 to 4. A last byte of 0x6E gives (0x6E >> 1) & 0x0F = 7 with the flag
    // clear; the reserved bits are not checked.
    a.ssid = (b[6] >> 1) & 0x0F;
    a.flag = (b[6] & flag_bit) != 0;
    return a;
}

// Does not check its input: a call sign beyond six characters is cut, and an SSID keeps only its
// low four bits. Addresses from parse_address() already fit. last must be true for the final
// address of the field and no other, since that bit is where parse() stops.
void encode_address(std::vector<uint8_t> &out, const Address &a, bool last) {
    for (std::size_t i = 0; i < call_chars; ++i) {
        const char c = i < a.call.size() ? a.call[i] : ' ';
        out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) << 1));
    }
    // SSID 7 with the flag set on the last address gives 0x80 | 0x60 | 0x0E | 0x01 = 0xEF.
    out.push_back(static_cast<uint8_t>((a.flag ? flag_bit : 0) | reserved_bits |
                                       ((a.ssid & 0x0F) << 1) | (last ? extension_bit : 0)));
}

// The poll/final bit is masked out first, so 0x2F and 0x3F are both SABM. Null means no name is
// known, and control_summary() then prints the byte in hex.
const char *unnumbered_name(uint8_t control) {
    switch (control & ~poll_final_bit) {
        case 0x03:
            return "UI";
        case 0x2F:
            return "SABM";
        case 0x6F:
            return "SABME";
        case 0x43:
            return "DISC";
        case 0x0F:
            return "DM";
        case 0x63:
            return "UA";
        case 0x87:
            return "FRMR";
        case 0xAF:
            return "XID";
        case 0xE3:
            return "TEST";
        default:
            return nullptr;
    }
}

std::string hex_byte(uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

}  // namespace

// Bit 0 clear means information, whatever the other bits are; otherwise the low two bits decide,
// 01 for supervisory and 11 for unnumbered.
Kind Frame::kind() const {
    if ((control & 0x01) == 0) return Kind::information;
    return (control & 0x03) == 0x01 ? Kind::supervisory : Kind::unnumbered;
}

ParseResult parse(std::span<const uint8_t> bytes) {
    ParseResult r;
    std::vector<Address> addresses;
    std::size_t pos = 0;
    for (;;) {
        // Tested before the next address is read, so ten addresses pass if the tenth has the
        // extension bit, and a field that runs on is refused.
        if (addresses.size() == max_addresses) {
            r.error = "more than " + std::to_string(max_digipeaters) + " digipeaters";
            return r;
        }
        // pos never exceeds bytes.size(), because it advances only after this check, so the
        // unsigned subtraction cannot wrap.
        if (bytes.size() - pos < address_bytes) {
            r.error = "address field cut short";
            return r;
        }
        const auto field = bytes.subspan(pos).first<address_bytes>();
        auto a = decode_address(field, r.error);
        // decode_address() has already put the reason into r.error.
        if (!a) return r;
        addresses.push_back(std::move(*a));
        pos += address_bytes;
        if (field[6] & extension_bit) break;
    }
    if (addresses.size() < 2) {
        r.error = "address field ends after the destination";
        return r;
    }
    if (pos == bytes.size()) {
        r.error = "no control byte";
        return r;
    }
    Frame f;
    f.destination = std::move(addresses[0]);
    f.source = std::move(addresses[1]);
    f.digipeaters.assign(addresses.begin() + 2, addresses.end());
    f.control = bytes[pos++];
    // kind() and is_ui() read f.control, so it must be stored first. is_ui() ignores the
    // poll/final bit, so 0x13 is followed by a protocol identifier just as 0x03 is.
    if (f.kind() == Kind::information || f.is_ui()) {
        if (pos == bytes.size()) {
            r.error = "no protocol identifier";
            return r;
        }
        f.pid = bytes[pos++];
    }
    f.info.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
    r.frame = std::move(f);
    return r;
}

std::string to_string(const Address &a) {
    return a.ssid == 0 ? a.call : a.call + "-" + std::to_string(a.ssid);
}

// Without a dash, substr(0, npos) takes the whole text as the call sign. "n0call-7" gives N0CALL
// with SSID 7; "-7", "N0CALL-" and "N0CALL-16" are refused.
std::optional<Address> parse_address(std::string_view text) {
    Address a;
    const auto dash = text.find('-');
    const std::string_view call = text.substr(0, dash);
    if (call.empty() || call.size() > call_chars) return std::nullopt;
    for (char c : call) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!is_call_char(c)) return std::nullopt;
        a.call += c;
    }
    if (dash != std::string_view::npos) {
        const std::string_view ssid = text.substr(dash + 1);
        // At most two digits keeps v below 100, so it cannot overflow before the range check. A
        // leading zero is accepted: "07" is 7.
        if (ssid.empty() || ssid.size() > 2) return std::nullopt;
        int v = 0;
        for (char c : ssid) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        if (v > 15) return std::nullopt;
        a.ssid = v;
    }
    return a;
}

// The flags of the addresses passed in are ignored and set here on copies. The number of
// digipeaters is not limited here; more than max_digipeaters makes a frame that parse() refuses.
std::vector<uint8_t> encode_ui(const Address &destination, const Address &source,
                               std::span<const Address> digipeaters, uint8_t pid,
                               std::span<const uint8_t> info) {
    std::vector<uint8_t> out;
    Address dest = destination, src = source;
    dest.flag = true;  // a command
    src.flag = false;
    encode_address(out, dest, false);
    // The extension bit goes on the source when there is no path, otherwise on the last digipeater
    // in the loop below.
    encode_address(out, src, digipeaters.empty());
    for (std::size_t i = 0; i < digipeaters.size(); ++i) {
        Address d = digipeaters[i];
        d.flag = false;  // not repeated yet
        encode_address(out, d, i + 1 == digipeaters.size());
    }
    out.push_back(control_ui);
    out.push_back(pid);
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

std::string control_summary(const Frame &f) {
    // Command and response show as opposite C bits in the two addresses. When both bits are equal
    // neither letter is printed, and a set poll/final bit is shown as P.
    const bool command = f.destination.flag && !f.source.flag;
    const bool response = !f.destination.flag && f.source.flag;
    const bool pf = (f.control & poll_final_bit) != 0;
    std::string s;
    // N(R) is the top three bits and N(S) bits 1 to 3. A command with control 0x34 reads "I C R1
    // S2 P", before the identifier and length.
    const auto nr = std::to_string((f.control >> 5) & 0x07);
    switch (f.kind()) {
        case Kind::information:
            s = "I";
            break;
        case Kind::supervisory: {
            static const char *const names[] = {"RR", "RNR", "REJ", "SREJ"};
            // The two-bit mask keeps the index inside the four names; 0x05 gives index 1, RNR.
            s = names[(f.control >> 2) & 0x03];
            break;
        }
        case Kind::unnumbered: {
            const char *name = unnumbered_name(f.control);
            s = name ? name : "U" + hex_byte(f.control);
            break;
        }
    }
    if (command) s += " C";
    if (response) s += " R";
    if (f.kind() == Kind::information)
        s += " R" + nr + " S" + std::to_string((f.control >> 1) & 0x07);
    else if (f.kind() == Kind::supervisory)
        s += " R" + nr;
    if (pf) s += response ? " F" : " P";
    if (f.pid) s += " pid=" + hex_byte(*f.pid);
    // A frame with an identifier but no info still shows "len=0"; a frame with neither shows no
    // length.
    if (!f.info.empty() || f.pid) s += " len=" + std::to_string(f.info.size());
    return s;
}

// Control bytes never reach the output raw, so a received frame cannot break the line or drive a
// terminal. A literal '<' is kept, so the text cannot be turned back into bytes with certainty.
std::string printable(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size());
    for (uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7F)
            s += static_cast<char>(b);
        else
            s += "<0x" + hex_byte(b) + ">";
    }
    return s;
}

std::string monitor_line(std::span<const uint8_t> bytes) {
    const ParseResult r = parse(bytes);
    if (!r.frame) return "not AX.25 (" + r.error + "): " + printable(bytes);
    const Frame &f = *r.frame;
    std::string s = to_string(f.source) + ">" + to_string(f.destination);
    for (const auto &d : f.digipeaters) s += "," + to_string(d) + (d.flag ? "*" : "");
    s += ": <" + control_summary(f) + ">";
    if (!f.info.empty()) s += " " + printable(f.info);
    return s;
}

}  // namespace chorus::ax25
