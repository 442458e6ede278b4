// Where the S/N of the sending goes by the time it reaches robust mode's
// tone demapper: the tone values the real plug-in reports (CHORUS_REPORT_TONES)
// for a robust transmission through the channel simulator, set beside the
// per-tone Es/N0 that the sending's S/N in 3000 Hz promises and beside
// simulated tone values (codecompare.h's channel) at that Es/N0. The data
// are known from a noiseless reception of the same audio, so the figures
// hold at low S/N too, where decisions would not.
#ifndef CHORUS_BENCH_TONESNR_H
#define CHORUS_BENCH_TONESNR_H

#include <cstdint>
#include <string>
#include <vector>

#include "modem/plugin.h"

namespace chorus::bench {

struct ToneSnrOptions {
    std::string rate = "robust";           // robust mode's rate, by name
    std::vector<double> snr_db = {0, 10};  // S/N in 3000 Hz over the whole sending
    unsigned transmissions = 4;            // per S/N, each its own seed
    std::size_t bytes = 1024;              // per transmission
    std::uint64_t seed = 1;
};

// A Markdown table, one row per S/N.
std::string tone_snr(const Plugin &plugin, const ToneSnrOptions &o);

}  // namespace chorus::bench

#endif
