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

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/callsign.h"
#include "delivery/stationkey.h"

namespace chorus::arq {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t type_link = 'L';
inline constexpr uint8_t link_version = 1;
// Authenticated link frames (arqauth.h): the same layout followed by a
// trailer, a signed handshake on a connect or accept, a counter and a tag
// on every other kind. Frames without keys stay version 1.
inline constexpr uint8_t authenticated_version = 2;
inline constexpr std::size_t exchange_key_size = 32;
inline constexpr std::size_t tag_size = 8;
inline constexpr std::size_t handshake_size =
    signing::key_id_size + exchange_key_size + signing::signature_size;
inline constexpr std::size_t seal_size = 4 + tag_size;
using chorus::max_call;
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
    disconnect = 'D',  // caller (either end of a stream link): session over
    bye = 'Y',         // listener: disconnect confirmed
    // A byte stream both ways (arqstream.h):
    open = 'O',     // caller -> called: open a stream link
    welcome = 'W',  // called: link open; the called station holds the turn
    stream = 'T',   // either: opens a stream transmission (data, answer or poll)
    // Either: the frame answered was for a session this station does not
    // have (it was restarted, or ended the session): call again.
    call_again = 'U',
    identify = 'I',  // a station names itself, addressed to "ID"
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

// The trailer of an authenticated connect or accept: the signer's key id, a
// fresh key exchange key and the signature over the frame up to it.
struct Handshake {
    signing::KeyId key = 0;
    std::array<uint8_t, exchange_key_size> exchange{};
    signing::Signature signature{};
    bool operator==(const Handshake &) const = default;
};

// The trailer of every later authenticated frame: a counter that grows with
// every frame a station sends in the session, and the tag over the frame
// up to the tag.
struct Seal {
    uint32_t counter = 0;
    std::array<uint8_t, tag_size> tag{};
    bool operator==(const Seal &) const = default;
};

// A span of stream bytes by offset, end excluded.
struct Range {
    uint32_t begin = 0, end = 0;
    bool operator==(const Range &) const = default;
};
// Ranges a stream answer reports beyond its acknowledgement.
inline constexpr std::size_t max_held_ranges = 4;

// The header of a stream transmission: what the sender has received of the
// other station's stream, what it sends in this transmission, and how it
// heard the other station's last transmission.
struct StreamHeader {
    uint16_t number = 0;      // the sender's transmission, from 1; a poll repeats it
    uint16_t answers = 0;     // the other station's transmission answered, 0 none
    uint32_t ack = 0;         // the other station's bytes received in order
    uint32_t window = 0;      // bytes beyond ack the sender takes now
    std::vector<Range> held;  // the other station's bytes held beyond ack
    bool final = false;       // the sender has nothing to send beyond end
    bool needs_answer = false;
    bool wants_turn = false;  // the sender has bytes waiting and not the turn
    uint32_t offset = 0;      // first byte of the segments that follow
    uint32_t end = 0;         // end of all the sender has sent so far
    uint16_t segments = 0;    // segment frames that follow
    uint8_t rung = 0;         // of this transmission
    uint32_t air_ms = 0;
    // How the other station's transmission `answers` was heard, and the
    // setting for its next data.
    uint8_t next_rung = 0;
    int16_t snr_tenths = no_snr;
    uint16_t corrections_permille = 0;
    uint16_t frames_good = 0;
    uint16_t frames_bad = 0;
    bool operator==(const StreamHeader &) const = default;
};

struct Frame {
    Kind kind = Kind::connect;
    uint16_t session = 0;
    std::string from, to;
    uint8_t rung = 0;  // accept: the first burst's rung
    uint16_t poll_burst = 0;
    Burst burst;
    Answer answer;
    StreamHeader stream;
    // Authenticated frames only (version 2): connect and accept carry a
    // handshake, every other kind a seal.
    std::optional<Handshake> handshake;
    std::optional<Seal> seal;
    bool authenticated() const { return handshake || seal; }
    bool operator==(const Frame &) const = default;
};

// Stream bytes: 'L', version, 'S', the session, a u32 offset and the bytes.
// No call signs: the stream header that opens each transmission names both
// stations.
inline constexpr uint8_t segment_kind = 'S';
inline constexpr std::size_t max_segment = 240;
struct Segment {
    uint16_t session = 0;
    uint32_t offset = 0;
    Bytes bytes;  // 1..max_segment
    bool operator==(const Segment &) const = default;
};
Bytes encode(const Segment &s);
std::optional<Segment> parse_segment(std::span<const uint8_t> payload);

Frame make_frame(Kind kind, uint16_t session, std::string from, std::string to);

using chorus::normal_call;

// Throws std::invalid_argument for a call sign normal_call() refuses, a
// request longer than max_request, or a trailer of the wrong kind (a seal
// on a connect or accept, a handshake on any other frame).
Bytes encode(const Frame &f);
// Whether the kind opens a session (connect, accept): its authenticated
// form carries a handshake rather than a seal.
bool opens_session(Kind k);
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
