// What is left of a frequency offset in the tone values: the plug-in
// corrects the offset it measured at the preamble, in noise, and at low
// S/N a few tenths of a hertz remain, so that every tone turns by a few
// degrees from symbol to symbol (up to 4 degrees at 0 dB in 3000 Hz). The
// tone demapper's channel estimate averages the fourth powers of the
// values over 17 symbols, where such a turn is four times as large, and
// the estimate loses its length to it: the demapper's bit errors were
// those of 0.23 dB less Es/N0 at 0 dB (chorus-bench tones).
// The turn is common to all tones, so it is measured over all of them
// and taken out before the channel is estimated. It is also the same over
// the whole transmission, while what fading turns wanders: measured over
// all the values received so far, a fade's turns average out where the
// one block's values alone would take them for a drift (on poor fading a
// block's own estimate read up to 3 degrees and cost frames).
#ifndef CHORUS_TOOLS_TONEDRIFT_H
#define CHORUS_TOOLS_TONEDRIFT_H

#include <array>
#include <complex>
#include <span>
#include <vector>

#include "robust/tonedemap.h"

namespace chorus {

// The mean turn of the tones from one symbol to the next in values,
// radians (within 5.6 degrees), from the fourth powers of the values
// (which take the data's quarter turns out), each weighted by its length;
// 0 where the block is too short to measure it.
double tone_drift(std::span<const ToneValues> values);

// tone_drift() of the first values of a reception that grows, without
// measuring again what came before: values, once added, stay as they are.
class ToneDriftMeter {
public:
    // Takes in the values of the reception from the first not yet seen on.
    void add(std::span<const ToneValues> values);
    // tone_drift() of the first n values added.
    double drift(std::size_t n) const;

private:
    using Tones = std::array<std::complex<double>, data_tones>;
    // The fourth powers of the last values and the means around the last
    // middles, as many as the next value's term reads (tonedrift.cpp).
    static constexpr std::size_t fourths_kept = 7, means_kept = 9;
    std::size_t seen_ = 0;
    std::array<Tones, fourths_kept> fourth_{};
    std::array<Tones, means_kept> mean_{};
    std::vector<std::complex<double>> total_{0.0};  // [n]: the sum over the first n values
};

// Turns symbol s of values back by s times drift.
void remove_tone_drift(std::span<ToneValues> values, double drift);

}  // namespace chorus

#endif
