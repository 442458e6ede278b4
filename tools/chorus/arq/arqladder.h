// The settings an ARQ session steps through: from the most robust (which
// also carries all control traffic) to the fastest, each with the length
// of a data burst, and the rule that moves between them.
#ifndef CHORUS_TOOLS_ARQLADDER_H
#define CHORUS_TOOLS_ARQLADDER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "modem/waveform.h"

namespace chorus::arq {

struct Rung {
    std::string name;  // "robust-slow", "fectype 3", ...
    ModemParams params;
    double burst_seconds;  // longest data burst at this rung
    ModemSettings settings() const { return ModemSettings::transmitter(params); }
    // A robust rate, whose long interleaving and soft decoder ride out
    // fades that wipe out a block code's short code words.
    bool robust() const { return params.robust != nullptr; }
};

// Slowest and most robust first. Rung 0 carries every control frame.
std::span<const Rung> ladder();
inline constexpr uint8_t control_rung = 0;
// The fastest setting control frames go at, where the channel carries it.
inline constexpr uint8_t robust_strong_rung = 1;
// Where a session starts: the plug-in's default code, which copes with
// moderate fading (interleaved) at a middling rate.
uint8_t start_rung();
bool valid_rung(unsigned rung);

// Seconds on the air of one transmission carrying these HDLC payloads
// (flags included) at a rung: modulator overhead and data.
double air_seconds(unsigned rung, std::span<const std::vector<uint8_t>> payloads);

// What one burst showed the listener.
struct BurstResult {
    bool heard = false;     // any file frame of it arrived
    unsigned expected = 0;  // file frames sent (its header says)
    unsigned good = 0;      // of them arrived
};

// The stepping rule: a burst not heard, or one that lost a quarter of its
// frames, steps down a rung; two clean bursts in a row step up one; a few
// losses keep the rung (the erasure code absorbs them).
class Stepper {
public:
    explicit Stepper(uint8_t rung) : rung_(rung) {}
    uint8_t rung() const { return rung_; }
    uint8_t after(const BurstResult &r);

private:
    uint8_t rung_;
    int clean_ = 0;
};

}  // namespace chorus::arq

#endif
