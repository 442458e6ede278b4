// Soft bit metrics from the tone values themselves (the plug-in's TONES
// reports), for a receiver that decides over more than two symbols.
//
// A differential decision takes the noise of two symbols: each symbol is
// compared with the previous one, as noisy as itself. Here each tone's
// channel (its amplitude and phase) is estimated over the symbols around
// each one, so that a symbol is compared with a clean reference that
// follows the fades. The data's quarter turns are taken out of the phase
// estimate by the fourth power of the tone values, which leaves it
// ambiguous by a quarter turn; the metric of a phase step therefore sums
// over the four phases the pair of symbols may have had, and the ambiguity
// costs nothing: it is the differential coding that carries the data.
#ifndef CHORUS_TOOLS_TONEDEMAP_H
#define CHORUS_TOOLS_TONEDEMAP_H

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "robust/orientation.h"
#include "robust/softdemap.h"

namespace chorus {

class ToneDriftMeter;

// Each data tone's complex value in one symbol, as the receiver measured
// it after its frequency correction. present is false where none arrived.
struct ToneValues {
    std::array<std::complex<float>, data_tones> v{};
    bool present = false;
};

// One tone's channel (amplitude and phase, the latter ambiguous by a
// quarter turn) at every symbol of values: the phase from the mean of the
// fourth powers over the symbols within window of each one (each weighted
// by its power), the amplitude from the mean power less the noise. 0 where
// nothing was received.
std::vector<std::complex<double>> tone_channel(std::span<const ToneValues> values, std::size_t tone,
                                               std::size_t window, double noise);

// The two bits of a phase step of d quarter turns, read in the orientation:
// word 0's bit is 1 at steps 0 and 3, word 1's at steps 0 and 1
// (Gray-coded quarter turns).
inline constexpr bool word0_bit[4] = {true, false, false, true};
inline constexpr bool word1_bit[4] = {true, true, false, false};

// Log-likelihood ratios (positive: a 1 bit) of the 30 bits of symbols
// [first, first + count) of values, position (s - first) * 30 + word * 15 +
// tone, for bits read in orientation o (orientation.h). Symbol s is
// compared with symbol s - 1; a symbol without values, or without a
// predecessor, gets 0 (unknown). The tone's channel is estimated from the
// symbols within window of each one; noise is the noise power of each
// value (phasor_noise()). The tones' common turn (tonedrift.h) is taken
// out first, measured over values up to the last one read, or read from
// turn where the caller keeps one for these values.
std::vector<float> tone_soft_bits(std::span<const ToneValues> values, std::size_t first,
                                  std::size_t count, Orientation o, std::size_t window,
                                  double noise, const ToneDriftMeter *turn = nullptr);

}  // namespace chorus

#endif
