/*
 * Works in two steps: average_power() adds up a linear power spectrum, and measure_emission()
 * walks its bins twice, first for sums and peaks, then for the band edges. The spectrum stays an
 * undivided sum, because the number of windows cancels out of every ratio. The channel limits only
 * decide which sum a bin joins; the occupied band comes from the whole spectrum.
 */
#include "station/emission.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "station/spectrum.h"

namespace chorus {

namespace {

// Power per bin averaged over the audio: Hann windows overlapping by half.
std::vector<double> average_power(std::span<const int16_t> audio, unsigned rate) {
    SpectrumOptions o;
    o.resolution_hz = emission_resolution_hz;
    o.top_hz = rate / 2.0;
    // The window is rounded up to a power of two, so a first Spectrum is built just to read its
    // length. At 48000 Hz that is 16384 samples, and the line rate then gives a step of 8192.
    Spectrum probe(rate, o);
    o.lines_per_second = 2.0 * rate / static_cast<double>(probe.window_samples());
    Spectrum sp(rate, o);
    if (audio.size() < sp.window_samples())
        throw std::invalid_argument("emission: audio shorter than one analysis window");
    std::vector<double> sum(sp.bins(), 0.0);
    std::size_t fed = 0;
    sp.feed_all(audio, [&](const SpectrumLine &line) {
        fed += static_cast<std::size_t>(std::lround(sp.line_seconds() * rate));
        // Only windows that lie wholly in the audio.
        if (fed < sp.window_samples()) return;
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += std::pow(10.0, line[k] / 10);
    });
    return sum;
}

double db(double ratio) {
    return 10 * std::log10(ratio);
}

}  // namespace

Emission measure_emission(std::span<const int16_t> audio, unsigned rate, double low_hz,
                          double high_hz) {
    // The negated test refuses NaN limits as well.
    if (!(low_hz >= 0 && low_hz < high_hz && high_hz < rate / 2.0))
        throw std::invalid_argument("emission: the channel must lie below half the rate");
    const std::vector<double> power = average_power(audio, rate);
    const double bin_hz = rate / 2.0 / static_cast<double>(power.size() - 1);
    double inside = 0, outside = 0, inside_peak = 0, outside_peak = 0, total = 0;
    Emission e;
    for (std::size_t k = 0; k < power.size(); ++k) {
        const double hz = static_cast<double>(k) * bin_hz;
        total += power[k];
        if (hz >= low_hz && hz <= high_hz) {
            inside += power[k];
            inside_peak = std::max(inside_peak, power[k]);
        } else {
            outside += power[k];
            if (power[k] > outside_peak) {
                outside_peak = power[k];
                e.worst_spur_hz = hz;
            }
        }
    }
    if (!(inside > 0)) throw std::invalid_argument("emission: no signal in the channel");
    e.worst_spur_dbc = db(outside_peak / inside_peak);
    e.outside_dbc = db(outside / inside);
    double below = 0;
    bool low_found = false;
    for (std::size_t k = 0; k < power.size(); ++k) {
        below += power[k];
        // With bin powers 0, 50, 50, 0 the running sum is 0, 50, 100, 100: the low edge is bin 1,
        // where it reaches 0.5, and the high edge bin 2, one past the last bin at or below 99.5.
        if (!low_found && below >= 0.005 * total) {
            e.occupied_low_hz = static_cast<double>(k) * bin_hz;
            low_found = true;
        }
        if (below <= 0.995 * total) e.occupied_high_hz = static_cast<double>(k + 1) * bin_hz;
    }
    return e;
}

}  // namespace chorus
