// The level meter against signals whose level is known exactly: a
// full-scale sine, a square wave at half scale, silence, clipped samples of
// either sign, and a stretch that starts afresh after take().
#include "audio/audiolevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

using chorus::AudioLevel;
using chorus::LevelMeter;

namespace {

// At 1000 Hz and 8000 samples a second one period takes eight samples, so sample 2 lands exactly
// on the crest and the peak is the amplitude itself. Whole periods make the rms amplitude / √2,
// which is 3.01 dB below the peak.
std::vector<std::int16_t> sine(double amplitude, std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 8000.0)));
    return out;
}

AudioLevel measure(const std::vector<std::int16_t> &samples) {
    LevelMeter meter;
    meter.add(samples);
    return meter.take();
}

}  // namespace

TEST(LevelMeter, ReadsKnownSignals) {
    struct Case {
        const char *name;
        std::vector<std::int16_t> samples;
        double rms_dbfs, peak_dbfs;
        std::uint64_t clipped;
    };
    // A square wave has equal rms and peak, here 20·log10(0.5) = -6.02. In the clipped case two of
    // four samples are at full scale, so the mean square is one half and the rms 10·log10(0.5) =
    // -3.01. The sine stops at 32766 because 32767 already counts as clipped.
    const Case cases[] = {
        {"sine just below full scale", sine(32766, 8000), -3.01, 0.0, 0},
        {"square at half scale", {16384, -16384, 16384, -16384}, -6.02, -6.02, 0},
        {"silence", std::vector<std::int16_t>(100, 0), AudioLevel::silence_dbfs,
         AudioLevel::silence_dbfs, 0},
        {"clipped both ways", {32767, -32768, 0, 0}, -3.01, 0.0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const AudioLevel level = measure(c.samples);
        EXPECT_NEAR(level.rms_dbfs, c.rms_dbfs, 0.02);
        EXPECT_NEAR(level.peak_dbfs, c.peak_dbfs, 0.02);
        EXPECT_EQ(level.clipped, c.clipped);
        EXPECT_EQ(level.samples, c.samples.size());
    }
}

TEST(LevelMeter, TakeStartsANewStretch) {
    LevelMeter meter;
    const std::vector<std::int16_t> loud{32767, -32768};
    meter.add(loud);
    EXPECT_EQ(meter.take().clipped, 2u);
    // Nothing was added since the previous take(), so the two clipped samples must not show up
    // again, and an empty stretch has to read as silence.
    const AudioLevel empty = meter.take();
    EXPECT_EQ(empty.samples, 0u);
    EXPECT_EQ(empty.clipped, 0u);
    EXPECT_EQ(empty.rms_dbfs, AudioLevel::silence_dbfs);
}

TEST(LevelMeter, DescribesClippingOnlyWhenThereIsSome) {
    EXPECT_EQ(chorus::describe(AudioLevel{-3.0, 0.0, 5, 10}),
              "-3.0 dBFS rms, 0.0 dBFS peak, 5 clipped");
    // The levels are rounded to one decimal, -20.04 to -20.0, and a count of zero drops the whole
    // clause.
    EXPECT_EQ(chorus::describe(AudioLevel{-20.04, -12.0, 0, 10}),
              "-20.0 dBFS rms, -12.0 dBFS peak");
}
