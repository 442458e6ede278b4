// One end of a stream link: an ordered, reliable byte stream each way
// between two stations on a half-duplex channel. A pure state machine like
// the file session's ends (arqlink.h): frames and time in, transmissions
// out, the owner's bytes in and out through calls and handlers.
//
//   open ──welcome──▶ linked ──disconnect──bye──▶ over
//      └ no welcome: again, up to the call's tries
//
// While linked, one station holds the turn. It sends its bytes in stream
// transmissions (a header, then segments at the setting the other station
// asked for) and the other answers each with what it has received. When
// the holder's last transmission emptied its queue ("final"), the answer
// may itself carry the answering station's bytes: it takes the turn with
// it. A station that gets bytes while the other sends says so in its
// answers and gets the turn once the other is done; when both are quiet,
// whoever has bytes first sends them. A station that waits for an answer
// and hears none asks again, up to the tries, then the link is lost.
#ifndef CHORUS_TOOLS_ARQSTREAM_H
#define CHORUS_TOOLS_ARQSTREAM_H

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arq/arqchooser.h"
#include "arq/arqladder.h"
#include "arq/arqlink.h"
#include "arq/arqstreamqueue.h"

namespace chorus::arq {

struct StreamOptions {
    std::string call;
    LinkTiming timing;
    // Bytes from the other station held for the owner at most (in order
    // and not yet taken, or out of order).
    std::size_t receive_capacity = 64 * 1024;
    // An orderly disconnect first lets the queue drain for this long.
    double drain_limit = 20;
    // A disconnect asked for ends the link after this long at the latest,
    // confirmed or not: mail clients give up on a disconnect after 30 s and
    // abort, and the other station, if it still holds the link, gets a bye
    // for its own disconnect from an idle station all the same.
    double disconnect_limit = 25;
    // Whether a call to this call sign is answered now; null: calls to
    // `call` are.
    std::function<bool(const std::string &to)> answers;
};

struct StreamHandlers {
    // The link is up: who is at the other end, which of our call signs
    // was called, and whether we hold the turn first.
    std::function<void(const std::string &remote, const std::string &local, bool holding)> linked;
    std::function<void(bool holding)> turn;
    // Bytes from the other station are ready: take_received().
    std::function<void()> received;
    // Bytes given and not yet confirmed by the other station.
    std::function<void(std::size_t unconfirmed)> unconfirmed;
    // The link (or the call) is over.
    std::function<void(const std::string &why)> ended;
};

class StreamEnd final : public LinkEnd {
public:
    enum class Phase { idle, calling, linked, disconnecting };

    // Throws std::invalid_argument for a call sign that is not one.
    StreamEnd(StreamOptions options, StreamHandlers handlers, LinkLog log = nullptr);

    // Calls another station in a session numbered by the owner; tries:
    // open frames before giving up. Only when idle (false otherwise, or
    // for a call sign that is not one).
    bool call(const std::string &to, int tries, uint16_t session, double now);
    // How long the other station may stay silent before the link ends.
    void set_idle_timeout(double seconds) { c_.timing.idle_timeout = seconds; }
    // Queues bytes for the other station; false while not linked, or when
    // the link's 4 GiB would be exceeded.
    bool send(std::span<const uint8_t> bytes);
    // Orderly end: the queue drains (up to drain_limit), then the
    // disconnect goes out. Ends a call that is not answered yet at once.
    void disconnect(double now);
    // Ends the link at once; the other station is told once, unconfirmed.
    void abort(double now);
    // Transmits this station's call sign (only between links).
    void identify();
    std::vector<uint8_t> take_received() { return in_.take(); }

    void on_frame(std::span<const uint8_t> payload, double now, double carrier_since = -1) override;
    void on_heard(const Heard &h, double now) override;
    void on_tick(double now, bool busy) override;
    void on_sent(double now) override;
    std::optional<Transmission> next_transmission() override;
    bool wants_to_transmit() const override { return queued_.has_value(); }
    LinkStatus status() const override;

    Phase phase() const { return phase_; }
    bool holding_turn() const { return holder_; }
    std::size_t unconfirmed() const { return out_.unconfirmed(); }
    const std::string &peer() const { return peer_; }
    const Refusals &refused() const { return refused_; }
    // The setting of this station's next data.
    uint8_t rung() const { return tx_rung_; }

private:
    // A transmission of the other station still to be answered.
    struct Owed {
        uint16_t number = 0;
        uint32_t end = 0;
        bool final = false;
        bool announced = false;  // its header arrived
        unsigned expected = 0, good = 0;
        uint8_t rung = 0;          // its setting: as its header says, else as we asked
        bool asked_again = false;  // a request for a transmission never heard here
        double ready_at = 0;
        std::optional<Heard> heard;
    };

    void take_link(const Frame &f, double now, double carrier_since);
    void take_open(const Frame &f, double now);
    void take_stream(const Frame &f, double now, double carrier_since);
    void take_segment(std::span<const uint8_t> payload, double now);
    void take_disconnect(const Frame &f);
    void choose_first(const Heard &open);
    void queue_welcome();
    void begin_link(const std::string &peer, const std::string &local, uint16_t session,
                    bool holder, double now);
    void end_link(const std::string &why);
    void answer(double now);
    void judge(const Owed &o);
    void queue_data(uint16_t answers);
    uint8_t soonest_rung(uint8_t named, std::span<const Bytes> payloads) const;
    // again: the other station asks for an answer it did not hear.
    void queue_report(uint16_t answers, bool again);
    void queue_poll();
    void queue_frame(const Frame &f, bool awaited);
    // The disconnect, after an answer to that transmission when given.
    void queue_disconnect(std::optional<uint16_t> answering);
    void act_on_turn(double now);
    void timeout(double now);
    void set_holder(bool holder);
    StreamHeader header() const;
    Frame frame(Kind k) const;
    bool mine(const std::string &to) const;
    bool may_disconnect(double now) const;
    bool unknown_session(const Frame &f);
    bool from_peer(const Frame &f) const;
    void say(const std::string &line) const;

    StreamOptions c_;
    StreamHandlers handlers_;
    LinkLog log_;
    Phase phase_ = Phase::idle;
    std::string peer_, local_;
    uint16_t session_ = 0;
    bool caller_ = false;
    int call_tries_ = 0;

    OutgoingStream out_;
    IncomingStream in_;
    uint32_t peer_window_end_ = 0;
    std::size_t reported_unconfirmed_ = 0;
    bool holder_ = false;
    bool peer_done_ = false;   // the other station's queue is empty and all of it arrived
    bool peer_wants_ = false;  // the other station has bytes waiting
    uint16_t number_ = 0;      // our last transmission
    uint16_t peer_number_ = 0;
    std::optional<Owed> owed_;
    StreamHeader last_report_;  // how we heard the other station's last data
    uint8_t tx_rung_;
    // The setting of the other station's data, from how we hear it (as a
    // file session's listener chooses); what we last asked for; and the S/N
    // of its last transmission, which our answers' setting follows.
    RungChooser chooser_;
    uint8_t next_rung_;
    std::optional<double> peer_snr_;
    bool first_pending_ = false;  // the open's S/N is still to choose from

    std::optional<Transmission> queued_;
    bool queued_awaited_ = false;  // the queued transmission wants an answer
    bool queued_stream_ = false;   // it is a stream transmission (superseded by news)
    bool in_air_awaited_ = false;
    bool on_air_ = false;  // handed out and not yet sent
    bool awaiting_ = false;
    int tries_ = 0;
    double deadline_ = 0, latest_ = 0;
    double last_heard_ = 0;
    double last_busy_ = 0;  // the channel last carried a signal
    double linked_at_ = -1;
    bool disconnect_wanted_ = false;
    double disconnect_asked_ = 0;
    bool end_after_send_ = false;
    std::string end_reason_;
    std::string closed_peer_;
    uint16_t closed_session_ = 0;
    Refusals refused_;
};

}  // namespace chorus::arq

#endif
