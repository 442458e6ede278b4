// One measured transmission: random HDLC frames through the real modulator,
// the channel simulator and the receiver of `chorus receive`, all in memory,
// and what came out of it counted.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/channel.h"
#include "modem/plugin.h"

namespace chorus::bench {

struct TrialSettings {
    unsigned bitrate = 2500;
    int depth = 8;
    int fectype = 3;
    unsigned rate = 8000;  // sample rate of modulator, channel and demodulator
    Fading fading = Fading::none;
    double snr_db = 10.0;  // in 3000 Hz; NaN for a noiseless channel
    double offset_hz = 0.0;
    double ppm = 0.0;
    int frames = 8;         // HDLC frames per transmission
    unsigned payload = 64;  // bytes per frame
    // Bytes of each frame that count as net data (0: all): a file frame's
    // own header is not file data.
    unsigned net_bytes = 0;
    unsigned counted_bytes() const { return net_bytes ? net_bytes : payload; }
    // Robust mode's rate id (robustframe.h), 0 for the plug-in's block
    // code. A robust rate sets bitrate, fectype and depth itself.
    int robust = 0;
};

// Counts over any number of transmissions; add() merges two tallies.
struct Tally {
    std::uint64_t transmissions = 0;
    std::uint64_t locked = 0;  // transmissions on which the preamble locked
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_ok = 0;  // delivered with a good FCS and the sent payload
    std::uint64_t bits_sent = 0;  // bits handed to the modulator (framing included)
    std::uint64_t bits_compared = 0;
    std::uint64_t bit_errors = 0;
    std::uint64_t bits_missing = 0;    // never delivered: carrier lost early
    std::uint64_t clipped = 0;         // received samples clipped to 16 bits
    double air_seconds = 0.0;          // duration of the transmissions themselves
    double cpu_seconds = 0.0;          // CPU time of the whole receiver
    std::vector<double> lock_seconds;  // start of transmission to preamble lock

    void add(const Tally &other);
};

// Runs one transmission with everything random drawn from seed: the payload,
// the silence before the transmission (0.2 to 0.45 s, so that the receiver
// meets the symbols at every timing phase), the channel's noise and fading.
// The same seed gives the same tally.
Tally run_trial(const Plugin &plugin, const TrialSettings &settings, std::uint64_t seed);

}  // namespace chorus::bench
