// The tones' residual turn: measured through the data's quarter turns and
// the noise of 0 dB in 3000 Hz, and taken out.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "robust/tonedrift.h"

namespace chorus {
namespace {

constexpr double degree = std::numbers::pi / 180;

// A block of symbols with random quarter-turn steps on every tone, each
// tone at its own phase and turning by turn radians per symbol, with white
// noise at Es/N0 esn0_db.
std::vector<ToneValues> turning_tones(double turn, double esn0_db, std::size_t symbols,
                                      unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> quarter(0, 3);
    std::uniform_real_distribution<double> start(0, 2 * std::numbers::pi);
    std::normal_distribution<double> gauss(0, std::sqrt(0.5 / std::pow(10, esn0_db / 10)));
    std::vector<ToneValues> v(symbols);
    std::array<double, data_tones> phase{};
    for (double &p : phase) p = start(rng);
    for (std::size_t s = 0; s < symbols; ++s) {
        v[s].present = true;
        for (std::size_t t = 0; t < data_tones; ++t) {
            phase[t] += turn + std::numbers::pi / 2 * quarter(rng);
            v[s].v[t] = std::complex<float>(std::polar(1.0, phase[t]) +
                                            std::complex<double>(gauss(rng), gauss(rng)));
        }
    }
    return v;
}

TEST(ToneDrift, MeasuresTheTurnThroughDataAndNoise) {
    struct Case {
        double turn_degrees, esn0_db;
    };
    // 3.8 dB: 0 dB in 3000 Hz at 2500 bit/s; 4 degrees: the largest seen there.
    for (const Case c : {Case{0, 3.8}, Case{1.5, 3.8}, Case{-4, 3.8}, Case{4, 20}, Case{5, 10}}) {
        const auto v = turning_tones(c.turn_degrees * degree, c.esn0_db, 340, 7);
        EXPECT_NEAR(tone_drift(v) / degree, c.turn_degrees, 0.3)
            << c.turn_degrees << " degrees at " << c.esn0_db << " dB";
    }
}

TEST(ToneDrift, TakesTheTurnOutAndLeavesTooShortBlocksAlone) {
    auto v = turning_tones(3 * degree, 10, 200, 11);
    remove_tone_drift(v, tone_drift(v));
    EXPECT_NEAR(tone_drift(v) / degree, 0, 0.1);

    auto few = turning_tones(3 * degree, 10, 12, 11);
    const auto before = few;
    EXPECT_EQ(tone_drift(few), 0);
    remove_tone_drift(few, tone_drift(few));
    for (std::size_t s = 0; s < few.size(); ++s) EXPECT_EQ(few[s].v, before[s].v);
}

}  // namespace
}  // namespace chorus
