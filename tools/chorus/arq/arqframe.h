// Link frames of an ARQ session between two stations: the control traffic
// that rides beside the file frames (fileframes.h) in the same HDLC framing.
//
// Every link frame starts with type 'L', version 1, a kind byte, the
// session number and both call signs in plain ASCII, so that every
// transmission of a session names the station that sends it. All numbers
// are little-endian; docs/format.md gives the layout of each kind.
//
// Whatever arrives is hostile: parse() rejects any frame whose numbers do
// not agree, and the link machines (arqlink.h) refuse frames that are not
// for them.
#ifndef CHORUS_TOOLS_ARQFRAME_H
#define CHORUS_TOOLS_ARQFRAME_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chorus::arq {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t type_link = 'L';
inline constexpr uint8_t link_version = 1;
// Call signs with an SSID such as "DL1ABC-10" fit; anything longer is not
// a call sign.
inline constexpr std::size_t max_call = 10;
// An answer's request text: what is still missing in the form a repair
// send takes. A longer request is cut at an entry boundary; the rest is
// asked for by the next answer.
inline constexpr std::size_t max_request = 200;

enum class Kind : uint8_t {
    connect = 'C',     // caller -> listener: open a session
    accept = 'A',      // listener: session open, the first burst's setting
    burst = 'B',       // caller: opens a data burst (in the burst's setting)
    poll = 'P',        // caller: no answer heard, say again
    answer = 'R',      // listener: what arrived, what is missing, the next setting
    disconnect = 'D',  // caller: session over
    bye = 'Y',         // listener: disconnect confirmed
};

enum class Status : uint8_t {
    need = 0,       // more frames wanted: request says which
    complete = 1,   // the file is whole and kept
    not_heard = 2,  // nothing of the burst arrived
    refused = 3,    // the file is whole but could not be kept
};
inline constexpr uint8_t status_count = 4;

// The figure for "no S/N measured" in the answer's tenths of a dB.
inline constexpr int16_t no_snr = INT16_MIN;

struct Burst {
    uint64_t file = 0;
    uint16_t number = 0;  // counts bursts of the session from 1
    uint8_t rung = 0;     // ladder rung of this burst (arqladder.h)
    uint16_t frames = 0;  // file frames in it
    uint32_t air_ms = 0;  // time on the air, so the listener knows its end
    bool operator==(const Burst &) const = default;
};

struct Answer {
    uint64_t file = 0;
    uint16_t burst = 0;  // the burst answered, 0 before any
    Status status = Status::need;
    uint8_t next_rung = 0;  // setting of the next burst
    int16_t snr_tenths = no_snr;
    uint16_t corrections_permille = 0;  // corrected bits per 1000 code bits
    uint16_t frames_good = 0;           // file frames of the burst that arrived
    uint16_t frames_bad = 0;            // frames heard with a wrong check
    uint16_t needed = 0;                // frames still needed for the file
    std::string request;                // fileframes request text
    bool operator==(const Answer &) const = default;
};

struct Frame {
    Kind kind = Kind::connect;
    uint16_t session = 0;
    std::string from, to;
    uint8_t rung = 0;  // accept: the first burst's rung
    uint16_t poll_burst = 0;
    Burst burst;
    Answer answer;
    bool operator==(const Frame &) const = default;
};

Frame make_frame(Kind kind, uint16_t session, std::string from, std::string to);

// A call sign as the link carries it: 1..max_call characters of A-Z, 0-9,
// '-' and '/', upper case. nullopt for anything else.
std::optional<std::string> normal_call(std::string_view text);

// Throws std::invalid_argument for a call sign normal_call() refuses or a
// request longer than max_request.
Bytes encode(const Frame &f);
// nullopt for anything that is not a well-formed link frame of this
// version: other types, unknown kinds and statuses, malformed call signs,
// lengths that do not match.
std::optional<Frame> parse(std::span<const uint8_t> payload);
bool is_link_frame(std::span<const uint8_t> payload);

// A request text cut to at most max_request bytes at an entry boundary.
std::string cut_request(const std::string &text);

const char *kind_name(Kind k);
const char *status_name(Status s);

}  // namespace chorus::arq

#endif
