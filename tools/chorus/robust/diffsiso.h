// Soft-in soft-out decoding of one tone's differential coding, as an inner
// code: each symbol's value is the previous one turned by the quarter turns
// its two bits choose, a rate-1 recursive code over the four phases. The
// forward-backward (max-log MAP) algorithm runs on its four-state trellis
// (the state: the phase of the symbol against the tone's channel), with a
// channel estimate (tonedemap.h's, or one made again on the symbols this
// decoder expects) and a-priori metrics of the bits from the outer code.
// Without a-priori metrics it gives what the pair metric of tonedemap.h
// gives; with them a symbol known from its neighbours' bits becomes a clean
// reference for the next.
#ifndef CHORUS_TOOLS_DIFFSISO_H
#define CHORUS_TOOLS_DIFFSISO_H

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "robust/orientation.h"

namespace chorus {

// One symbol of one tone.
struct ToneObservation {
    std::complex<float> value;    // 0 where nothing was received
    std::complex<float> channel;  // its estimate, 0 where unknown
};

// The two bits carried by each step into symbol k (k >= 1), word 0 first.
using StepBits = std::array<float, 2>;

// observations: the tone's symbols, the first the reference. prior[k - 1]:
// the a-priori metrics of step k's bits; the result, their extrinsic
// metrics, in the same places. Log-likelihood ratios positive for a 1 bit.
// noise: the noise power of each value. The channel's phase is taken as
// it comes: the caller keeps it continuous from symbol to symbol. With
// expected, each symbol's expected value over the four phases (a unit
// phasor where the symbol is sure) is written there, in the channel's
// quarter turns, so that value / channel is near it.
std::vector<StepBits> differential_siso(std::span<const ToneObservation> observations,
                                        std::span<const StepBits> prior, double noise,
                                        Orientation o,
                                        std::vector<std::complex<float>> *expected = nullptr);

// The channel estimates turned by whole quarter turns (which the fourth
// power estimate cannot tell apart) so that each lies within an eighth
// turn of the one before: a trellis that follows the phase from symbol to
// symbol needs no jump where the estimate wraps.
void unwrap_quarter_turns(std::span<std::complex<double>> channel);

}  // namespace chorus

#endif
