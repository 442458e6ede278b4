/*
 * Measures the RMS and peak level of 16-bit samples and words them for display. LevelMeter gathers
 * sums across add() calls, and take() turns them into decibels and resets the meter.
 */
#include "audio/audiolevel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace chorus {
namespace {

constexpr double full_scale = std::numeric_limits<std::int16_t>::max();

// The logarithm of 0 is minus infinity, hence the floor. An amplitude of 16384 gives about -6.0.
double to_dbfs(double amplitude) {
    if (amplitude <= 0.0) return AudioLevel::silence_dbfs;
    return std::max(AudioLevel::silence_dbfs, 20.0 * std::log10(amplitude / full_scale));
}

bool at_full_scale(std::int16_t s) {
    return s >= std::numeric_limits<std::int16_t>::max() ||
           s <= std::numeric_limits<std::int16_t>::min();
}

}  // namespace

std::string describe(const AudioLevel &level) {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f dBFS rms, %.1f dBFS peak", level.rms_dbfs,
                  level.peak_dbfs);
    std::string out = text;
    if (level.clipped > 0) out += ", " + std::to_string(level.clipped) + " clipped";
    return out;
}

void LevelMeter::add(std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) {
        const double v = s;
        sum_of_squares_ += v * v;
        // Widened first, as 32768, the magnitude of the lowest sample, does not fit in 16 bits.
        peak_ = std::max(peak_, std::abs(static_cast<std::int32_t>(s)));
        if (at_full_scale(s)) ++clipped_;
    }
    samples_ += samples.size();
}

AudioLevel LevelMeter::take() {
    AudioLevel level;
    if (samples_ > 0) {
        level.rms_dbfs = to_dbfs(std::sqrt(sum_of_squares_ / static_cast<double>(samples_)));
        // Capped so that -32768 reads 0.0 and not slightly above.
        level.peak_dbfs = to_dbfs(std::min<double>(peak_, full_scale));
    }
    level.clipped = clipped_;
    level.samples = samples_;
    *this = LevelMeter{};
    return level;
}

}  // namespace chorus
