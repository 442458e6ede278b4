// What the two ends of an ARQ session share: the events they take and the
// transmissions they ask for. The ends (arqcaller.h, arqlistener.h) are
// pure state machines: no audio, no threads, no clock. Their owner feeds
// them what the radio heard and the time in seconds, and carries out the
// transmissions they queue, each in its rung's setting.
#ifndef CHORUS_TOOLS_ARQLINK_H
#define CHORUS_TOOLS_ARQLINK_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arq/arqframe.h"

namespace chorus::arq {

struct Transmission {
    uint8_t rung = 0;
    std::vector<Bytes> frames;  // HDLC payloads in order
};

// How well a reception that carried frames was heard, as the demodulator
// reported it when its carrier ended.
struct Heard {
    std::optional<double> snr_db;     // median over the tones, each in its own bandwidth
    std::optional<double> snr_3k_db;  // S/N in 3000 Hz (snrmeter.h)
    double corrections = 0;           // corrected bits per code bit
    uint32_t frames_bad = 0;
};

struct LinkTiming {
    // After our own transmission: how long to wait for the other station
    // beyond the air time of its reply.
    double reply_slack = 6;
    // Tries of a control frame (connect, poll, disconnect) before giving up.
    int tries = 5;
    // A session in which the other station has been silent this long ends.
    double idle_timeout = 120;
};

// Quiet on the channel before a reply that follows the other station's
// transmission: its transmitter tail and the audio path's delay. A reply
// at a setting with short tune tones that went out sooner would find the
// other station still deaf.
inline constexpr double turnaround_seconds = 0.3;

// Holds a reply until the channel has been quiet for a turnaround. A
// carrier that does not end holds it no longer than hold_limit: the
// station's own rule on keying over a carrier then decides.
class Turnaround {
public:
    void hold(double now) {
        held_at_ = now;
        until_ = now + turnaround_seconds;
    }
    void tick(double now, bool busy) {
        now_ = now;
        if (busy && now < until_ && now - held_at_ < hold_limit)
            until_ = std::max(until_, now + turnaround_seconds);
    }
    bool clear() const { return now_ >= until_; }

private:
    static constexpr double hold_limit = 10;
    double held_at_ = 0, until_ = 0, now_ = 0;
};

// Log lines of a machine, without time stamps.
using LinkLog = std::function<void(const std::string &line)>;

// Frames a machine refused, by why: a session that cannot be ended or
// steered by a third station.
struct Refusals {
    uint64_t malformed = 0;     // not a well-formed link frame
    uint64_t not_for_us = 0;    // other call, other session, other station
    uint64_t out_of_range = 0;  // numbers that do not fit the session
    // Not proved to come from the station it names: plain where a session
    // or a trusted key asks for authentication, a wrong signature or tag, a
    // replayed counter (arqauth.h).
    uint64_t unauthenticated = 0;
    uint64_t total() const { return malformed + not_for_us + out_of_range + unauthenticated; }
};

// Where an end stands, for whoever watches the station: its displays.
struct LinkStatus {
    enum class Activity {
        idle,
        calling,          // the caller's connect, until accepted
        sending,          // a burst or control frame to go out, or going out
        awaiting_answer,  // the caller after its burst
        disconnecting,
        done,            // the caller's session is over
        listening,       // the listener outside a session
        receiving,       // the listener within a burst
        answering,       // the listener's reply to go out, or going out
        awaiting_burst,  // the listener between bursts
    };
    enum class Turn { none, ours, theirs };  // who transmits next
    struct File {
        std::string name;  // as sent
        uint64_t bytes = 0;
        enum class State { waiting, moving, complete, given_up } state = State::waiting;
        std::string reason;   // why it was given up
        double net_bps = 0;   // a complete file's, as its report gives it
        uint32_t needed = 0;  // frames the receiving end still needs, 0 when not known
        bool operator==(const File &) const = default;
    };
    bool caller = false;
    std::string peer;  // "" outside a session
    uint16_t session = 0;
    Activity activity = Activity::idle;
    Turn turn = Turn::none;
    uint16_t burst = 0;        // the burst under way or last answered
    uint8_t rung = 0;          // the setting of the file data
    uint64_t frame_bytes = 0;  // bytes of file frames that arrived in the session
    double first_burst = -1;   // when the session's first burst went out or began to arrive
    std::vector<File> files;   // the caller's to send; the listener's of this session
    bool operator==(const LinkStatus &) const = default;
};

// What a station's owner drives: either end of a session.
class LinkEnd {
public:
    virtual ~LinkEnd() = default;
    // carrier_since: when the carrier of the reception that carried the
    // frame was found, -1 if not known.
    virtual void on_frame(std::span<const uint8_t> payload, double now,
                          double carrier_since = -1) = 0;
    // A reception that carried frames has ended.
    virtual void on_heard(const Heard &h, double now) {
        (void)h;
        (void)now;
    }
    // Time passed; busy: the channel carries a signal now.
    virtual void on_tick(double now, bool busy) = 0;
    // The transmission handed out last has left the air.
    virtual void on_sent(double now) = 0;
    virtual std::optional<Transmission> next_transmission() = 0;
    // Whether next_transmission() has something. An owner asks for the
    // transmission only when it can go on the air (the channel is clear),
    // so that an end may still change its mind about what to send.
    virtual bool wants_to_transmit() const = 0;
    virtual LinkStatus status() const = 0;
};

// Seconds the reply to a transmission may take at most: the reply's own
// air time at a rung (the longest control frame, with its tag in an
// authenticated session) and the slack.
double reply_wait(const LinkTiming &t, bool authenticated = false, uint8_t rung = 0);

// A link frame as either end takes it from the air: parsed, a malformed
// one refused (counted, and logged when there is a log), the end's own
// frame heard back dropped. nullopt when there is nothing to take.
std::optional<Frame> take_link_frame(std::span<const uint8_t> payload, const std::string &own_call,
                                     Refusals &refused, const LinkLog &log);

}  // namespace chorus::arq

#endif
