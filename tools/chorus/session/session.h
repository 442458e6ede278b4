// A file's way through the modem, shared by send, receive and demo:
// planning the transmissions, modulating them into a sink, and a receive
// session that reassembles files from audio and reports what a person at
// the receiver wants to know.
#ifndef CHORUS_TOOLS_SESSION_H
#define CHORUS_TOOLS_SESSION_H

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "delivery/fileframes.h"
#include "delivery/reassembly.h"
#include "delivery/signature.h"
#include "keying/ptt.h"
#include "modem/acquisition.h"
#include "modem/modem.h"
#include "modem/multireceiver.h"

namespace chorus {

struct SendPlan {
    fileframes::Bytes manifest;
    std::vector<fileframes::Bytes> frames;
    // Each transmission's bit stream (flags, manifest, block frames, flags).
    std::vector<std::vector<uint8_t>> transmissions;
    // Block frames per transmission, for the report.
    std::vector<std::pair<uint32_t, uint32_t>> frame_ranges;  // first, count
    double seconds = 0;  // air time of all transmissions, gaps excluded
};

// Splits the frames over transmissions of at most max_seconds each (the
// receiver sets its symbol timing once per transmission, and two sound
// cards' clocks drift apart). Throws Error when max_seconds cannot hold
// even one frame at these settings.
SendPlan plan_send(fileframes::Bytes manifest, std::vector<fileframes::Bytes> frames,
                   const ModemSettings &tx, double max_seconds);

// How a plan's transmissions follow one another, in seconds.
struct Spacing {
    double lead_seconds = 0;  // before the first (files and pipes only)
    double gap_seconds = 0.5;
};

// Keying a radio: the transmitter and its delays.
struct OnAir {
    Ptt &ptt;
    std::chrono::milliseconds txdelay;
    std::chrono::milliseconds txtail;
};

// Modulates every transmission of the plan into sink. Into a file or pipe
// (air null) the lead and the gaps are silence; on the air each
// transmission is keyed on its own and the gaps are waited out unkeyed, so
// that the other station's receiver resets between them. Throws Error
// "interrupted" at a stop request. Returns the samples written.
uint64_t modulate(Transmitter &tx, const SendPlan &plan, AudioSink &sink, const Spacing &spacing,
                  const OnAir *air = nullptr);

struct ReceiveOptions {
    int verbosity = 1;  // 0 quiet, 1 receptions and files, 2 frames and plug-in lines
    // The options that narrowed the settings listened for, for the hint
    // when a strong signal decodes with none (receivesettings.h).
    std::vector<std::string> narrowed_by;
    // Peer keys: when given, every file is judged by the signatures heard
    // for it (signature.h) and the verdict joins its report.
    std::optional<signing::TrustFile> trust = std::nullopt;
    // Live audio: each line also starts with the time of day in UTC (the
    // operator's log). The seconds stay on every line, as positions in the
    // audio heard (and in --record's recording of it).
    bool wall_clock = false;
};

// What the session hands its owner as files come in.
struct DeliveryHandlers {
    // A file complete and proved; false when it could not be kept (a failed
    // write), so that its frames stay for the state.
    std::function<bool(const reassembly::FileAssembly &, const reassembly::Delivered &)> file;
    // A reception (one carrier) ended: a moment to keep what arrived.
    std::function<void()> reception_end;
    // Every carrier event with the report so far, for displays.
    std::function<void(Receiver::Event, const ReceptionReport &)> event = nullptr;
};

class ReceiveSession {
public:
    // One setting, or several listened for at once (preferred first).
    ReceiveSession(const Plugin &plugin, const ModemParams &params, unsigned rate,
                   ReceiveOptions options, std::FILE *report)
        : ReceiveSession(plugin, std::vector<ModemParams>{params}, rate, std::move(options),
                         report) {}
    ReceiveSession(const Plugin &plugin, const std::vector<ModemParams> &settings, unsigned rate,
                   ReceiveOptions options, std::FILE *report);

    // Reads the source to its end (or a stop request).
    void run(AudioSource &source);
    // Feeds a block; for callers that own the loop.
    void feed(std::span<const int16_t> samples) { receiver_.feed(samples); }
    void finish();

    void set_delivery(DeliveryHandlers h) { delivery_ = std::move(h); }
    // Receptions from earlier sessions; any that is complete already is
    // delivered at once.
    void seed(std::vector<reassembly::FileAssembly> earlier);
    // Receptions not (yet) delivered, including those of earlier sessions.
    std::vector<const reassembly::FileAssembly *> pending() const;
    // What the signatures heard say of the file of this hash; nullopt
    // without a trust file.
    std::optional<signing::Verdict> verdict(const fileframes::Hash &hash) const;
    // The pending receptions that this session's input carried frames of
    // and that a manifest names: files it brought but not whole. Frames of
    // nothing known (no manifest) and what earlier sessions left untouched
    // are not among them.
    std::vector<const reassembly::FileAssembly *> unfinished() const;
    // Files delivered in this session, by key.
    const std::set<reassembly::Key> &delivered() const { return delivered_; }
    const std::vector<ReceptionReport> &receptions() const { return receptions_; }
    hdlc::Counts frame_counts() const { return receiver_.frame_counts(); }
    double seconds() const { return receiver_.time(); }

    // One line per file: name, size, frames, proved or what is missing and
    // how to ask for it.
    void summarise() const;

private:
    // "[  12.34 s] ", after the time of day on live audio.
    std::string stamp(double t) const;
    void on_event(Receiver::Event e, const ReceptionReport &r);
    void on_frame(std::span<const uint8_t> payload, double t);
    void on_signature(std::span<const uint8_t> payload, double t);
    void try_deliver(reassembly::FileAssembly &r, bool waited = false);
    // Files complete but not (yet) signed by a trusted key are handed on
    // when their reception ends: the signature may come later in it.
    void deliver_awaiting();

    ReceiveOptions options_;
    std::FILE *out_;
    reassembly::Reassembly reassembly_;
    std::optional<signing::SignatureBook> signatures_;
    DeliveryHandlers delivery_;
    std::set<reassembly::Key> delivered_;
    // Receptions this session's input carried frames of.
    std::set<reassembly::Key> carried_;
    // Not to be tried again this session: the write failed.
    std::set<reassembly::Key> failed_;
    std::set<reassembly::Key> awaiting_;
    std::set<fileframes::Refusal> told_;
    std::vector<std::string> delivered_lines_;
    std::vector<ReceptionReport> receptions_;
    bool hinted_ = false;
    MultiReceiver receiver_;
};

// Formats a link report as a few lines (used by receive and demo).
std::string describe_reception(const ReceptionReport &r);

}  // namespace chorus

#endif
