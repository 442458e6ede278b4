// The transmit filter on its own: a tone inside the band comes out as it
// went in, at the sound card's rate and delayed by the filter's delay; a
// tone outside it does not come out; every transmission has its exact
// length and starts from a clean filter.
#include "modem/transmitfilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using chorus::ModemSettings;
using chorus::TransmitFilter;

constexpr unsigned plugin_rate = 8000;  // the preferred rate at 2500 bit/s
constexpr double amplitude = 10000;

std::vector<int16_t> tone(double hz, double seconds) {
    std::vector<int16_t> s(static_cast<std::size_t>(plugin_rate * seconds));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) /
                                             plugin_rate)));
    return s;
}

struct Filtered {
    std::vector<int16_t> audio;
    uint64_t reported = 0;
};

// Fed in uneven blocks, as the plug-in's hops come.
Filtered run(TransmitFilter &f, const std::vector<int16_t> &in) {
    Filtered out;
    const auto take = [&out](std::span<const int16_t> s) {
        out.audio.insert(out.audio.end(), s.begin(), s.end());
    };
    for (std::size_t at = 0, block = 96; at < in.size(); at += block, block = 193 - block)
        f.push(std::span(in).subspan(at, std::min(block, in.size() - at)), take);
    out.reported = f.end(take);
    return out;
}

TEST(TransmitFilter, PassesTheBandStopsTheRestAtAnyRate) {
    const ModemSettings settings;
    const chorus::TransmitBand band = chorus::transmit_band(settings);
    EXPECT_LT(band.stop_low, band.pass_low);
    EXPECT_LT(band.pass_low, settings.tone_hz(0) - settings.symbol_rate());
    EXPECT_GT(band.pass_high, settings.tone_hz(14) + settings.symbol_rate());
    EXPECT_LT(band.pass_high, band.stop_high);
    constexpr double seconds = 1.0;
    const auto inside = tone(1200, seconds);
    // Where the plug-in's images begin at its preferred rate.
    const auto outside = tone(band.stop_high + 300, seconds);
    for (const unsigned rate : {8000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        TransmitFilter f(settings, plugin_rate, rate);
        const Filtered a = run(f, inside);
        const double ratio = static_cast<double>(rate) / plugin_rate;
        const auto length = static_cast<std::size_t>(
            std::llround(static_cast<double>(inside.size() + 2 * f.delay()) * ratio));
        EXPECT_EQ(a.audio.size(), length);
        EXPECT_EQ(a.reported, length);
        // Away from the ends, the tone as it went in, one delay later.
        const double delay_s = static_cast<double>(f.delay()) / plugin_rate;
        double worst = 0;
        for (std::size_t i = rate / 10; i < a.audio.size() - rate / 5; ++i) {
            const double t = static_cast<double>(i) / rate - delay_s;
            const double expect = amplitude * std::sin(2 * std::numbers::pi * 1200 * t);
            worst = std::max(worst, std::fabs(a.audio[i] - expect));
        }
        EXPECT_LT(worst, 0.01 * amplitude) << "not the tone that went in";

        // The next transmission starts from silence: the same audio again.
        EXPECT_EQ(run(f, inside).audio, a.audio);

        const Filtered b = run(f, outside);
        double peak = 0;
        for (std::size_t i = rate / 10; i < b.audio.size() - rate / 5; ++i)
            peak = std::max(peak, std::fabs(static_cast<double>(b.audio[i])));
        // At most one step of the 16-bit output: 80 dB below the tone.
        EXPECT_LE(peak, 1.0) << "a tone outside the band got through";
    }
}

}  // namespace
