#include "station/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace chorus {
namespace {

std::vector<int16_t> sine(unsigned rate, double hz, double amplitude, double seconds) {
    std::vector<int16_t> s(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(
            std::lround(amplitude * 32767 *
                        std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    return s;
}

std::vector<SpectrumLine> lines_of(Spectrum &sp, const std::vector<int16_t> &audio,
                                   std::size_t block) {
    std::vector<SpectrumLine> lines;
    for (std::size_t at = 0; at < audio.size(); at += block) {
        const std::size_t n = std::min(block, audio.size() - at);
        sp.feed_all(std::span(audio).subspan(at, n),
                    [&](const SpectrumLine &l) { lines.push_back(l); });
    }
    return lines;
}

std::size_t peak_bin(const SpectrumLine &l) {
    return static_cast<std::size_t>(std::max_element(l.begin(), l.end()) - l.begin());
}

// A tone lands in its own bin at its level, at the rates sound cards use,
// whatever the block size the caller reads in.
TEST(Spectrum, ToneInItsBinAtItsLevel) {
    struct Case {
        unsigned rate;
        double hz, amplitude, expect_db;
        std::size_t block;
    };
    for (const Case c : {Case{8000, 1000, 1.0, 0.0, 4096}, Case{8000, 1500, 0.5, -6.0, 100},
                         Case{48000, 2250, 0.1, -20.0, 1024}, Case{44100, 700, 0.01, -40.0, 7}}) {
        SCOPED_TRACE(c.rate);
        Spectrum sp(c.rate);
        const auto lines = lines_of(sp, sine(c.rate, c.hz, c.amplitude, 1.0), c.block);
        ASSERT_FALSE(lines.empty());
        const auto &last = lines.back();
        EXPECT_NEAR(static_cast<double>(peak_bin(last)) * sp.bin_hz(), c.hz, sp.bin_hz() / 2);
        // Hann window: off the bin centre the level drops by at most 1.5 dB.
        EXPECT_NEAR(last[peak_bin(last)], c.expect_db, 1.6);
        // Far from the tone, nothing but leakage far below it.
        EXPECT_LT(last[static_cast<std::size_t>(3500 / sp.bin_hz())], c.expect_db - 60);
    }
}

TEST(Spectrum, LinesComeAtTheLineRateUpToTheTop) {
    Spectrum sp(8000, {.top_hz = 4000, .lines_per_second = 20});
    const auto lines = lines_of(sp, sine(8000, 500, 0.5, 2.0), 333);
    EXPECT_EQ(lines.size(), 40u);
    EXPECT_NEAR(sp.top_hz(), 4000, sp.bin_hz());
    // Silence reads the floor, not NaN or -inf.
    Spectrum quiet(8000);
    const auto silent = lines_of(quiet, std::vector<int16_t>(8000, 0), 8000);
    ASSERT_FALSE(silent.empty());
    for (float v : silent.back()) EXPECT_EQ(v, SpectrumOptions::floor_db);
    // The top never passes half the rate.
    Spectrum low(3000, {.top_hz = 4000});
    EXPECT_LE(low.top_hz(), 1500);
}

TEST(Spectrum, RefusesNonsense) {
    EXPECT_THROW(Spectrum(0), std::invalid_argument);
    EXPECT_THROW(Spectrum(8000, {.lines_per_second = 0}), std::invalid_argument);
}

TEST(ToneGrid, DefaultSettingsPutFifteenTonesInsideTheBand) {
    const ToneGrid g = tone_grid(ModemSettings::receiver({}));
    ASSERT_EQ(g.tone_hz.size(), 15u);
    // 2500 bit/s: 2666.7 Hz internally, 41.7 Hz per bin, tone 0 on bin 12.
    EXPECT_NEAR(g.tone_hz.front(), 500.0, 0.1);
    EXPECT_NEAR(g.tone_hz.back(), 2250.0, 0.1);
    EXPECT_LT(g.bottom_hz, g.tone_hz.front());
    EXPECT_GT(g.top_hz, g.tone_hz.back());
    EXPECT_EQ(std::count(g.tune.begin(), g.tune.end(), true), 4);
    EXPECT_TRUE(g.tune[1] && g.tune[13] && !g.tune[0]);
}

}  // namespace
}  // namespace chorus
