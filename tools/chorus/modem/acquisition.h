// A receiver that does not miss transmissions: wraps the demodulator with a
// memory of the recent audio and a clock correction.
//
// Two things make a plain demodulator lose transmissions that it could
// decode:
//  - Faint noise (sparse +-1 samples between transmissions, as a quiet sound
//    card or a dithering resampler leaves them) can pass for tune tones. The
//    demodulator then waits for a preamble that never comes and, by the time
//    it gives up, has missed the start of the real transmission. Here a
//    preamble time-out replays the audio since the false start into a fresh
//    demodulator, which finds the real one.
//  - The demodulator sets its symbol timing once per transmission, so a
//    sending sound card whose clock runs a few hundred ppm off drifts out of
//    the symbols before a long transmission ends. Here the offset is
//    measured from the audio (DriftMeter) and taken out before the
//    demodulator (ClockCorrector). A reception that ran uncorrected, or
//    corrected by a figure since found wrong, is decoded again from memory
//    with the better figure, and only frames the first pass missed are
//    delivered.
//  - In robust mode the demodulator also sets its symbol timing from the
//    preamble at the moment it locks, and robust receivers lock early; on
//    multipath fading that figure is now and then far enough off that every
//    symbol carries its neighbour's echo (8 to 10 dB per tone where the
//    channel gives 16 to 20), and the header or most blocks are lost at any
//    S/N. A robust reception that brought bad frames or none is decoded
//    again from memory by demodulators of its own that lock later in the
//    preamble, with other timings (relockreplay.h); the frames the first
//    pass missed are delivered with the first pass's reception. The
//    demodulator in use goes on undisturbed. A robust preamble search that
//    timed out is searched again the same way, at the same threshold: on
//    fading the vote on the preamble's reversals depends on where the
//    demodulator's internal frames lie. The time-out is reported as it
//    comes; a transmission found that way is reported as a reception once
//    the replay is over, and a stretch that yields nothing is then replayed
//    as a false start.
// Events, frames and log lines reach the handlers as from one Receiver,
// with times in seconds of the audio taken in. Bytes, where asked for, are
// those of the demodulator in use (a false start's replay brings its
// reception's bytes again); a reception decoded again for a better clock
// figure, and a relock replay, add frames but no bytes.
#ifndef CHORUS_TOOLS_ACQUISITION_H
#define CHORUS_TOOLS_ACQUISITION_H

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modem/clockcorrector.h"
#include "modem/driftmeter.h"
#include "modem/modem.h"
#include "modem/relockreplay.h"

namespace chorus {

struct AcquisitionOptions {
    bool retry_timeouts = true;  // replay the audio after a false start
    bool correct_drift = true;   // measure and take out a clock offset
    bool relock = true;          // robust mode: decode a failed reception again, locked later
    // Another setting decoded frames of the carrier in progress: a robust
    // reception without a header then heard that setting's transmission,
    // not a robust one, and is not decoded again. Empty: none did.
    std::function<bool()> others_decoded = nullptr;
    // Audio kept for replays: one transmission and more (robust receivers
    // keep at least the longest transmission `chorus send` makes at their
    // bit rate).
    double memory_seconds = 30;
};

class Acquisition {
public:
    // Throws Error as Receiver does.
    Acquisition(const Plugin &plugin, const ModemParams &params, unsigned rate,
                Receiver::Handlers handlers, std::size_t max_payload = 1024,
                AcquisitionOptions options = {});
    ~Acquisition();
    Acquisition(const Acquisition &) = delete;
    Acquisition &operator=(const Acquisition &) = delete;

    void feed(std::span<const int16_t> samples);
    // Ends the audio as Receiver::finish does; more may be fed afterwards.
    void finish();

    unsigned rate() const { return rate_; }
    double time() const { return static_cast<double>(taken_) / rate_; }
    // Frames of every demodulator used, each frame of a replayed reception
    // counted once.
    hdlc::Counts frame_counts() const;
    bool in_reception() const { return rx_->in_reception() || relock_; }
    // As Receiver::abandon_robust_search, for the demodulator in use.
    void abandon_robust_search() { rx_->abandon_robust_search(); }
    // The clock offset measured so far (once known well enough to act on),
    // the figure as it stands with its uncertainty, and the one being taken
    // out.
    std::optional<double> measured_ppm() const { return meter_.ppm(); }
    std::optional<DriftMeter::Estimate> clock_estimate() const { return meter_.estimate(); }
    double corrected_ppm() const { return applied_ppm_; }
    // Audio replayed into a fresh demodulator: after preamble time-outs, and
    // for receptions decoded again with a better clock figure.
    unsigned timeout_replays() const { return timeout_replays_; }
    unsigned drift_replays() const { return drift_replays_; }

private:
    enum class Restart { timeout, drift };

    void start_receiver(uint64_t from);
    void retune();
    double wanted_ppm() const;
    void push(std::span<const int16_t> raw);
    void restart_pending();
    void restart(uint64_t from);
    uint64_t kept_from() const;
    double raw_seconds(double receiver_seconds) const;
    uint64_t raw_sample(double receiver_seconds) const;
    void begin_reception(double found_at);
    bool false_start_replay_due() const;
    bool drift_replay_due() const;
    bool relock_due(const ReceptionReport &report) const;
    bool research_due() const;
    // Where a replay of the reception in progress begins: its tune phase
    // and preamble included.
    uint64_t replay_start() const;
    // The reception just ended (report) decoded again by demodulators with
    // params (the other lock threshold, or after a search's time-out the
    // same); its end delivers the report with the frames it added
    // (next_found: the demodulator in use has locked on the next one).
    void start_relock(const ReceptionReport &report, const ModemParams &params);
    void end_relock(bool next_found);
    bool duplicate(double t) const { return replay_until_ >= 0 && t <= replay_until_ + 1e-9; }

    void on_frame(std::span<const uint8_t> payload, double t);
    void on_event(Receiver::Event e, const ReceptionReport &report);
    void on_log(int level, std::string_view line, double t);

    const Plugin &plugin_;
    ModemParams params_;
    // The demodulator of a relock replay; unset when there is none (not in
    // robust mode, or the lock threshold given by the user).
    std::optional<ModemParams> relock_params_;
    unsigned rate_;
    Receiver::Handlers handlers_;
    std::size_t max_payload_;
    AcquisitionOptions options_;
    ModemSettings settings_;
    DriftMeter meter_;

    // Raw audio kept for replays: sample i at ring_[i % size].
    std::vector<int16_t> ring_;
    uint64_t taken_ = 0;

    std::unique_ptr<Receiver> rx_;
    unsigned generation_ = 0;  // events of retired receivers are dropped
    uint64_t origin_ = 0;      // raw sample where rx_ started
    uint64_t rx_fed_ = 0;      // samples fed to rx_
    // The correction in force since raw sample segment_raw_, rx_ having been
    // fed segment_fed_ samples by then.
    double applied_ppm_ = 0;
    std::unique_ptr<ClockCorrector> corrector_;
    uint64_t segment_raw_ = 0;
    uint64_t segment_fed_ = 0;
    std::vector<int16_t> corrected_;

    hdlc::Counts retired_;   // frames of receivers no longer in use
    uint64_t repeated_ = 0;  // good frames of replays that had been delivered

    // The reception in progress.
    bool receiving_ = false;
    bool locked_ = false;
    bool replayed_ = false;  // it is a replay of one already reported
    uint64_t reception_start_ = 0;
    double reception_ppm_ = 0;  // correction in force when it began
    hdlc::Counts counts_at_start_;
    std::vector<std::vector<uint8_t>> delivered_;
    uint64_t previous_end_ = 0;  // raw sample where the last reception ended

    // A replay being decoded: frames already delivered, and the time up to
    // which its events repeat what was reported.
    std::vector<std::vector<uint8_t>> duplicates_;
    double replay_until_ = -1;

    struct Pending {
        Restart why;
        uint64_t from;
    };
    std::optional<Pending> pending_;
    unsigned timeout_replays_ = 0;
    unsigned drift_replays_ = 0;
    // A robust reception being decoded again, and its first pass's report.
    std::unique_ptr<RelockReplay> relock_;
    std::optional<ReceptionReport> relock_report_;
    uint64_t relock_fed_ = 0;  // raw samples it has had
};

}  // namespace chorus

#endif
