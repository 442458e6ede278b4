// The calling end of an ARQ session: connects to a listening station,
// sends its files in bursts, repairs what each answer says is missing at
// the setting the answer names, and disconnects.
//
//   connect ──accept──▶ burst ──answer──▶ burst ... ──complete──▶ next file
//      │                  │ no answer: poll, up to the tries
//      └ no accept: again, up to the tries       last file ──▶ disconnect ──bye──▶ done
#ifndef CHORUS_TOOLS_ARQCALLER_H
#define CHORUS_TOOLS_ARQCALLER_H

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arq/arqauth.h"
#include "arq/arqladder.h"
#include "arq/arqlink.h"
#include "delivery/fileframes.h"

namespace chorus::arq {

struct OutgoingFile {
    std::string name;
    std::vector<uint8_t> content;
};

// The session report of one file.
struct FileReport {
    std::string name;
    std::size_t bytes = 0;
    bool complete = false;
    std::string reason;  // why it was given up
    double seconds = 0;  // first burst to its last answer
    unsigned bursts = 0;
    unsigned repair_bursts = 0;  // bursts after the file's first pass
    unsigned frames_sent = 0;
    std::map<std::string, unsigned> rungs;  // bursts per setting
    double net_bps() const { return seconds > 0 ? 8.0 * static_cast<double>(bytes) / seconds : 0; }
};

// "'NAME': complete, 20000 bytes in 310.2 s, 516 bit/s net, ..." or
// "'NAME': given up: REASON".
std::string report_line(const FileReport &r);
// "fectype 0 (none) x3, robust x2": bursts per setting.
std::string settings_text(const std::map<std::string, unsigned> &bursts);

struct CallerOptions {
    std::string call, to;
    uint16_t session = 1;
    LinkTiming timing;
    // Longer frames than a one-way sending's: a session repairs what a fade
    // takes, and each frame's header and check cost half as much.
    std::size_t block = 2 * fileframes::default_block;
    // Extra frames per hundred asked for, against the losses of the repair
    // burst itself.
    unsigned repair_margin = 30;
    // With our own key every file goes out signed; when the trust file lists
    // the station called, the session is authenticated (arqauth.h).
    std::shared_ptr<const LinkKeys> keys = nullptr;
};

class Caller final : public LinkEnd {
public:
    // Throws std::invalid_argument for a call sign that is not one or a
    // file that cannot be cut into frames.
    Caller(CallerOptions config, std::vector<OutgoingFile> files, LinkLog log = nullptr);

    void start(double now);
    void on_frame(std::span<const uint8_t> payload, double now, double carrier_since = -1) override;
    void on_heard(const Heard &h, double now) override;
    void on_tick(double now, bool busy) override;
    void on_sent(double now) override;
    std::optional<Transmission> next_transmission() override;
    bool wants_to_transmit() const override { return queued_ && turnaround_.clear(); }
    LinkStatus status() const override;
    // The operator ends the session: files not yet complete are given up
    // and the disconnect is sent.
    void hang_up(double now);

    bool finished() const { return state_ == State::done; }
    // Every file complete and the session closed.
    bool succeeded() const;
    // Why the session ended early, "" if it did not.
    const std::string &failure() const { return failure_; }
    const std::vector<FileReport> &reports() const { return reports_; }
    const Refusals &refused() const { return refused_; }
    uint8_t rung() const { return rung_; }

private:
    enum class State { idle, connecting, sending, awaiting, disconnecting, done };
    struct File {
        fileframes::Outgoing out;
        std::vector<uint8_t> content;
        std::vector<fileframes::Bytes> first_pass;
        std::optional<fileframes::Bytes> signature;  // beside the manifest in every burst
        std::size_t cursor = 0;
        std::optional<fileframes::Request> request;  // from the last answer
        uint32_t needed = 0;                         // as the last answer said
        double started = -1;
        FileReport report;
    };

    Frame control(Kind k) const;
    // The frame as it goes on the air: with its trailer in an
    // authenticated session.
    Bytes sealed(const Frame &f);
    // Whether a frame of the peer is authentic enough to act on.
    bool authentic(const Frame &f, std::span<const uint8_t> payload);
    void queue_control(Kind k);
    void queue_burst(double now);
    // Of the rest of a file's first pass, how many go in the next burst.
    std::size_t first_burst_frames(const std::vector<Bytes> &leading, std::span<const Bytes> rest,
                                   double limit) const;
    // Adds frames to a burst's payloads while its air time allows (one at
    // least); returns how many.
    std::size_t fill(std::vector<Bytes> &payloads, std::span<const Bytes> frames,
                     double limit) const;
    bool several_transmissions() const;
    std::vector<std::vector<Bytes>> later_transmissions(const Bytes &header,
                                                        std::span<const Bytes> rest) const;
    void take_answer(const Frame &f, double now);
    void finish_file(bool complete, const std::string &reason, double now);
    void next_file_or_disconnect(double now);
    void disconnect_after_reply(double now);
    void give_up(const std::string &why, double now);
    void call_again(double now);
    bool from_peer(const Frame &f);
    void say(const std::string &line) const;

    CallerOptions c_;
    LinkLog log_;
    std::optional<SessionAuth> auth_;
    std::vector<File> files_;
    std::size_t current_ = 0;
    State state_ = State::idle;
    uint8_t rung_;
    uint16_t burst_number_ = 0;
    std::optional<Transmission> queued_;
    // Of the burst under way, the transmissions still to go after queued_.
    std::vector<Transmission> later_transmissions_;
    std::size_t transmissions_to_send_ = 0;  // of the burst under way, not yet sent
    Turnaround turnaround_;                  // before the disconnect that follows an answer
    Kind waiting_for_ = Kind::accept;
    Transmission last_control_;
    int tries_ = 0;
    int recalls_ = 0;  // calls again since the last answer
    double deadline_ = 0;
    double latest_ = 0;  // the deadline however long the channel is busy
    bool timer_running_ = false;
    std::string failure_;
    std::vector<FileReport> reports_;
    Refusals refused_;
    uint64_t frame_bytes_ = 0;  // of file frames the answers said arrived
    double first_burst_ = -1;
    std::optional<double> peer_snr_;  // of the listener's latest transmission
    // Frames the latest burst carried (its manifest too), and whether its
    // answer said all arrived; unset before the first answer.
    unsigned burst_frames_ = 0;
    std::optional<bool> burst_clean_;
    bool lossy_channel_ = false;  // some burst of the session lost frames
};

}  // namespace chorus::arq

#endif
