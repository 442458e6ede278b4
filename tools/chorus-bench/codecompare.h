// Robust mode's codes side by side, without the plug-in: random blocks
// coded, spread by the robust bit interleaver, sent as DQPSK tone values
// through a simulated channel (white noise, optionally the two-path fading
// of audio/channel.h taken at each tone and symbol), demapped by the
// receiver's own tone demapper and decoded by each code once (Viterbi;
// belief propagation) and then, where the block is wrong, by the iterative
// second pass with the tones' differential coding (turbo.h; ldpcturbo.h),
// the receiver's own check standing in as the comparison with the bytes
// sent. The comparison is the codes' alone: the plug-in's losses (timing,
// filters) are the same for both and left out.
#ifndef CHORUS_BENCH_CODECOMPARE_H
#define CHORUS_BENCH_CODECOMPARE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/channel.h"

namespace chorus::bench {

struct CodeCompareOptions {
    std::size_t bytes = 128;  // per block
    unsigned bitrate = 2500;  // sets the symbol rate the fading is taken at
    Fading fading = Fading::none;
    double snr_from = -3.0, snr_to = 2.0, snr_step = 0.5;  // S/N in 3000 Hz, dB
    std::size_t blocks = 400;                              // per S/N point
    unsigned threads = 3;
    std::uint64_t seed = 1;
};

// A Markdown table: block error rate of each decoder per S/N, the S/N of
// 10 % block errors, and the mean decoding time per block.
std::string code_compare(const CodeCompareOptions &o);

}  // namespace chorus::bench

#endif
