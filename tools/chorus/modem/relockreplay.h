// A robust reception decoded again by a demodulator of its own that locks
// later in the preamble (Acquisition, "badly timed lock").
//
// The demodulator sets a transmission's symbol timing from the preamble at
// its lock. Robust receivers lock early, at the plug-in's lowest threshold,
// and on multipath fading that figure is now and then far enough off that
// every symbol carries its neighbour's echo: 8 to 10 dB per tone where the
// channel gives 16 to 20, and the header or most blocks lost at any S/N.
// Locking at the plug-in's default threshold, some symbols later, on
// averages that have seen more of the preamble, sets another timing; so
// does the place of the demodulator's internal frames (half a symbol long)
// against the symbols, which the replay varies too: four demodulators
// start a quarter frame apart, and their frames count together.
//
// A robust preamble search that timed out is made again by the same four
// demodulators at the first pass's own threshold.
//
// The replay takes the kept audio from before the reception's tune tones
// and then the live audio until its own reception ends: a first pass that
// lost the carrier early has not yet heard the rest of the transmission.
// Frames the first pass or another of them delivered are not delivered
// again.
#ifndef CHORUS_TOOLS_RELOCKREPLAY_H
#define CHORUS_TOOLS_RELOCKREPLAY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "modem/clockcorrector.h"
#include "modem/modem.h"

namespace chorus {

class RelockReplay {
public:
    using Sink = std::function<void(std::span<const uint8_t> payload, double t)>;
    // params: the setting with the later lock threshold; the audio fed
    // begins at start_seconds and has the clock offset ppm taken out
    // (0: none); until_seconds: where the first pass lost the carrier;
    // first_pass: the frames delivered already. Frame times in seconds of
    // the audio, as start_seconds. Throws Error as Receiver does.
    RelockReplay(const Plugin &plugin, const ModemParams &params, unsigned rate,
                 std::size_t max_payload, double start_seconds, double until_seconds, double ppm,
                 std::vector<std::vector<uint8_t>> first_pass, Sink sink);
    ~RelockReplay();
    RelockReplay(const RelockReplay &) = delete;
    RelockReplay &operator=(const RelockReplay &) = delete;

    // Raw audio, as it came; nothing more is taken once done.
    void feed(std::span<const int16_t> samples);
    // Ends the replay's reception where it stands.
    void finish();
    // Every demodulator's reception is over (or it found none and gave up).
    bool done() const;
    // Frames it delivered that the first pass had not.
    uint64_t added() const { return added_; }
    // The report of the reception that delivered most of them, times in
    // seconds of the audio; unset while none has ended.
    const std::optional<ReceptionReport> &best() const { return best_; }

private:
    struct Pass {
        std::unique_ptr<Receiver> rx;
        uint64_t skip = 0;  // samples before its start
        double start_seconds = 0;
        bool done = false;
        uint64_t added = 0;
    };
    void on_event(Pass &pass, Receiver::Event e, const ReceptionReport &r);
    void on_frame(Pass &pass, std::span<const uint8_t> payload, double t);

    std::vector<std::vector<uint8_t>> seen_;
    Sink sink_;
    double until_seconds_;
    double ratio_;
    std::unique_ptr<ClockCorrector> corrector_;
    std::vector<int16_t> corrected_;
    std::vector<std::unique_ptr<Pass>> passes_;
    uint64_t added_ = 0;
    std::optional<ReceptionReport> best_;
    uint64_t best_added_ = 0;
};

}  // namespace chorus

#endif
