// The listening end of ARQ sessions: accepts a call to its call sign,
// gathers the file frames of each burst, answers every burst with what
// arrived, how well, what is still missing and the setting of the next
// burst, and confirms the disconnect. Between sessions it listens again;
// frames of a station other than the one in session are refused and
// change nothing, and file frames heard outside a session are not kept.
#ifndef CHORUS_TOOLS_ARQLISTENER_H
#define CHORUS_TOOLS_ARQLISTENER_H

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arq/arqauth.h"
#include "arq/arqchooser.h"
#include "arq/arqladder.h"
#include "arq/arqlink.h"
#include "delivery/reassembly.h"

namespace chorus::arq {

struct ListenerOptions {
    std::string call;
    LinkTiming timing;
    // Keys for authenticated sessions (arqauth.h); none: plain sessions only.
    std::shared_ptr<const LinkKeys> keys = nullptr;
};

struct ListenerHandlers {
    // A file complete and proved: keep it; the name it was kept under (as
    // the station's clients are told it), nullopt when it could not be kept.
    std::function<std::optional<std::string>(const reassembly::FileAssembly &,
                                             const reassembly::Delivered &)>
        store;
    // A moment to keep the receptions still incomplete (after each answer
    // and when a session ends).
    std::function<void(const std::vector<const reassembly::FileAssembly *> &)> keep;
    // A file signature frame heard (signature.h), for the owner to judge
    // the files it stores.
    std::function<void(std::span<const uint8_t> payload)> signature = nullptr;
};

class Listener final : public LinkEnd {
public:
    // Throws std::invalid_argument for a call sign that is not one.
    Listener(ListenerOptions config, ListenerHandlers hooks, LinkLog log = nullptr);

    // Receptions kept by earlier sessions; complete ones are stored at once.
    void seed(std::vector<reassembly::FileAssembly> earlier);
    void on_frame(std::span<const uint8_t> payload, double now, double carrier_since = -1) override;
    void on_heard(const Heard &h, double now) override;
    void on_tick(double now, bool busy) override;
    void on_sent(double now) override;
    std::optional<Transmission> next_transmission() override;
    bool wants_to_transmit() const override { return queued_ && turnaround_.clear(); }
    LinkStatus status() const override;

    bool in_session() const { return !peer_.empty(); }
    const std::string &peer() const { return peer_; }
    // Sessions that have ended, and how the last one ended.
    unsigned sessions_ended() const { return ended_; }
    const std::string &last_outcome() const { return outcome_; }
    const Refusals &refused() const { return refused_; }
    std::vector<const reassembly::FileAssembly *> pending() const;
    // Files stored, by the name each was kept under, control characters
    // escaped.
    const std::vector<std::string> &stored() const { return stored_; }

private:
    struct ActiveBurst {
        Burst header;
        bool announced = false;  // its header arrived
        unsigned good = 0;
        double end = 0;         // the earliest it can be over
        double last_frame = 0;  // the last file frame of it
        std::optional<Heard> heard;
    };

    static ActiveBurst make_burst(const Burst &header, bool announced, unsigned good, double now);
    void take_link(const Frame &f, double now, double carrier_since);
    void take_file_frame(std::span<const uint8_t> payload, double now);
    void begin_session(const Frame &f, double now);
    void choose_first(const Heard &call, double now);
    // After a turnaround, naming next_rung_ for the first burst.
    void queue_accept(double now);
    void start_session(const std::string &peer, uint16_t session, const std::string &note);
    // The gate's word on a frame to us; false when the frame goes no further.
    bool through_gate(const Frame &f, std::span<const uint8_t> payload);
    void end_session(const std::string &why);
    void answer_burst(double now);
    void answer_unheard(uint16_t burst, double now);
    void queue(const Frame &f, bool asked_again = false);
    Frame reply(Kind k) const;
    void try_store(reassembly::FileAssembly &r);
    void note_file(const reassembly::FileAssembly &r);
    void keep() const;
    // A disconnect, poll or burst of a session this station no longer holds:
    // answered (confirmed again, or told to call again); true when it was.
    bool answer_outside_session(const Frame &f);
    bool refuse_stranger(const Frame &f);
    void say(const std::string &line) const;

    ListenerOptions c_;
    ListenerHandlers handlers_;
    LinkLog log_;
    ListenerGate gate_;
    reassembly::Reassembly reassembly_;
    // Files proved this run: true when stored, false when storing failed.
    std::map<fileframes::FileId, bool> done_;
    std::vector<std::string> stored_;

    std::string peer_;
    uint16_t session_ = 0;
    RungChooser chooser_;
    uint8_t next_rung_ = 0;           // the setting named for the next burst
    std::optional<double> peer_snr_;  // of the peer's latest transmission
    bool accept_waiting_ = false;     // an accept queued, not yet on the air
    std::optional<ActiveBurst> burst_;
    std::optional<Frame> last_answer_;
    double last_heard_ = 0;
    std::optional<Transmission> queued_;
    Turnaround turnaround_;  // before a reply to a frame
    double last_busy_ = 0;   // the channel last carried a signal
    bool sending_ = false;   // a transmission handed out is on the air
    bool end_after_send_ = false;
    // The session just ended, to confirm a repeated disconnect.
    std::string closed_peer_;
    uint16_t closed_session_ = 0;

    unsigned ended_ = 0;
    std::string outcome_;
    Refusals refused_;

    // The session's files and traffic, for status().
    std::vector<std::pair<fileframes::FileId, LinkStatus::File>> session_files_;
    uint64_t frame_bytes_ = 0;
    double first_burst_ = -1;
};

}  // namespace chorus::arq

#endif
