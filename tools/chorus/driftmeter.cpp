#include "driftmeter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace chorus {

namespace {

constexpr double twopi = 2.0 * std::numbers::pi;
constexpr double symbols_per_block = 4;
// Longer comparisons turn the line further per ppm, so the data's self-noise
// weighs less; three seconds leave seven to compare in a 10 s transmission.
constexpr double compare_seconds = 3.0;
// Comparisons older than this many seconds of locked audio count 1/e: the
// figure follows a sound card that warms up, yet rests on many receptions.
constexpr double memory_seconds = 120.0;
// A figure needs this much locked audio, and products that agree: their sum
// at least this fraction of the sum of their magnitudes (pure noise gives
// about 1/sqrt(count)).
constexpr double min_seconds = 2.0;
constexpr double min_agreement = 0.25;

}  // namespace

DriftMeter::DriftMeter(unsigned rate, double symbol_rate)
    : symbol_rate_(symbol_rate),
      step_(twopi * symbol_rate / rate),
      block_(static_cast<std::size_t>(std::lround(symbols_per_block * rate / symbol_rate))),
      lag_(static_cast<std::size_t>(
          std::max(1.0, std::round(compare_seconds * symbol_rate / symbols_per_block)))),
      lag_seconds_(static_cast<double>(lag_ * block_) / rate),
      decay_(std::exp(-static_cast<double>(block_) / rate / memory_seconds)),
      history_(lag_),
      history_counts_(lag_, false) {}

void DriftMeter::observe(std::span<const int16_t> samples, bool counting) {
    for (const int16_t s : samples) {
        if (!counting) block_counts_ = false;
        const double x = s / 32768.0;
        const double p = x * x;
        const std::complex<double> e(std::cos(phase_), -std::sin(phase_));
        power_ += p;
        line_ += p * e;
        carrier_ += e;
        phase_ += step_;
        if (phase_ > twopi) phase_ -= twopi;
        if (++in_block_ == block_) end_block();
    }
}

void DriftMeter::new_reception() {
    std::fill(history_counts_.begin(), history_counts_.end(), false);
    block_counts_ = false;
}

void DriftMeter::end_block() {
    // The block's mean power would leak into the line where the block is not
    // a whole number of symbols long; taken out here.
    const std::complex<double> line = line_ - (power_ / static_cast<double>(block_)) * carrier_;
    const std::complex<double> before = history_[next_];
    if (block_counts_ && history_counts_[next_]) {
        const std::complex<double> product = line * std::conj(before);
        turn_ = turn_ * decay_ + product;
        magnitude_ = magnitude_ * decay_ + std::abs(product);
        weight_seconds_ = weight_seconds_ * decay_ + lag_seconds_ / static_cast<double>(lag_);
    }
    history_[next_] = line;
    history_counts_[next_] = block_counts_;
    next_ = (next_ + 1) % lag_;
    in_block_ = 0;
    block_counts_ = true;
    power_ = 0;
    line_ = carrier_ = {};
}

std::optional<double> DriftMeter::ppm() const {
    if (weight_seconds_ < min_seconds || magnitude_ <= 0) return std::nullopt;
    if (std::abs(turn_) < min_agreement * magnitude_) return std::nullopt;
    // Our clock fast by ppm: a symbol spans (1 + ppm) times its nominal
    // samples, and the line falls behind the nominal one by
    // 2 pi x symbol rate x ppm per second.
    return -std::arg(turn_) / (twopi * symbol_rate_ * lag_seconds_) * 1e6;
}

}  // namespace chorus
