#include "modem/driftmeter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace chorus {

namespace {

constexpr double twopi = 2.0 * std::numbers::pi;
constexpr double symbols_per_block = 4;
// Comparisons older than this many seconds of locked audio count 1/e: the
// figure follows a sound card that warms up, yet rests on many receptions.
constexpr double memory_seconds = 120.0;
// A figure needs this much locked audio, and products that agree: their sum
// at least this fraction of the sum of their magnitudes (pure noise gives
// about 1/sqrt(count)).
constexpr double min_seconds = 2.0;
constexpr double min_agreement = 0.25;
// The self-noise of neighbouring comparisons is correlated (patterned data,
// fading hold the line off for a while): taken into account over this span.
constexpr double reach_seconds = 1.0;
// A large offset is worth taking out even when known less closely: one this
// many uncertainties from zero is surely there, and the correction leaves a
// small part of it.
constexpr double min_relative_size = 4;

std::size_t blocks_of(unsigned symbols) {
    return static_cast<std::size_t>(std::ceil(symbols / symbols_per_block));
}

}  // namespace

DriftMeter::DriftMeter(unsigned rate, double symbol_rate, Options setup)
    : symbol_rate_(symbol_rate),
      step_(twopi * symbol_rate / rate),
      sample_turn_(std::polar(1.0, -step_)),
      block_(static_cast<std::size_t>(std::lround(symbols_per_block * rate / symbol_rate))),
      lag_(static_cast<std::size_t>(
          std::max(1.0, std::round(setup.compare_seconds * symbol_rate / symbols_per_block)))),
      lag_seconds_(static_cast<double>(lag_ * block_) / rate),
      decay_(std::exp(-static_cast<double>(block_) / rate / memory_seconds)),
      reach_(static_cast<std::size_t>(
          std::max(1.0, std::round(reach_seconds * symbol_rate / symbols_per_block)))),
      skip_first_(blocks_of(setup.skip_first)),
      skip_last_(blocks_of(setup.skip_last)),
      history_(lag_),
      history_counts_(lag_, false) {}

void DriftMeter::observe(std::span<const int16_t> samples, bool counting) {
    while (!samples.empty()) {
        const std::size_t n = std::min(samples.size(), block_ - in_block_);
        if (!counting) block_counts_ = false;
        accumulate(samples.first(n));
        samples = samples.subspan(n);
        in_block_ += n;
        if (in_block_ == block_) {
            end_block();
            oscillator_ = std::polar(1.0, -phase_);
        }
    }
}

void DriftMeter::accumulate(std::span<const int16_t> samples) {
    // Plain doubles, so that the sums stay in registers; the oscillator turns
    // by one complex product a sample.
    double power = 0, line_re = 0, line_im = 0, carrier_re = 0, carrier_im = 0;
    double e_re = oscillator_.real(), e_im = oscillator_.imag();
    const double w_re = sample_turn_.real(), w_im = sample_turn_.imag();
    for (const int16_t s : samples) {
        const double x = s / 32768.0;
        const double p = x * x;
        power += p;
        line_re += p * e_re;
        line_im += p * e_im;
        carrier_re += e_re;
        carrier_im += e_im;
        const double re = e_re * w_re - e_im * w_im;
        e_im = e_re * w_im + e_im * w_re;
        e_re = re;
    }
    power_ += power;
    line_ += std::complex<double>(line_re, line_im);
    carrier_ += std::complex<double>(carrier_re, carrier_im);
    oscillator_ = {e_re, e_im};
    phase_ = std::fmod(phase_ + step_ * static_cast<double>(samples.size()), twopi);
}

void DriftMeter::new_reception() {
    std::fill(history_counts_.begin(), history_counts_.end(), false);
    block_counts_ = false;
    end_reception();
}

void DriftMeter::end_reception() {
    waiting_.clear();
    recent_.clear();
    reception_blocks_ = 0;
    // The blocks whose comparison forward never came: their errors stay.
    for (const auto &[serial, w] : ended_) settle(w);
    ended_.clear();
}

void DriftMeter::settle(double coefficient) {
    coefficients_ += coefficient * coefficient;
}

void DriftMeter::end_block() {
    // The block's mean power would leak into the line where the block is not
    // a whole number of symbols long; taken out here.
    const std::complex<double> line = line_ - (power_ / static_cast<double>(block_)) * carrier_;
    bool counts = block_counts_;
    if (!counts && reception_blocks_ > 0) end_reception();
    if (counts && ++reception_blocks_ <= skip_first_) counts = false;
    if (counts) ++serial_;
    if (counts && history_counts_[next_]) {
        waiting_.emplace_back(line * std::conj(history_[next_]), serial_);
        if (waiting_.size() > skip_last_) {
            const auto [product, later] = waiting_.front();
            waiting_.pop_front();
            compare(product, later);
        }
    }
    history_[next_] = line;
    history_counts_[next_] = counts;
    next_ = (next_ + 1) % lag_;
    in_block_ = 0;
    block_counts_ = true;
    power_ = 0;
    line_ = carrier_ = {};
}

void DriftMeter::compare(std::complex<double> product, uint64_t later) {
    const double w = std::abs(product);
    turn_ = turn_ * decay_ + product;
    magnitude_ = magnitude_ * decay_ + w;
    weight_seconds_ = weight_seconds_ * decay_ + lag_seconds_ / static_cast<double>(lag_);
    // Weights fade with decay_, their squares with its square.
    coefficients_ *= decay_ * decay_;
    spread_ *= decay_;
    neighbours_ *= decay_;
    for (auto &e : ended_) e.second *= decay_;
    // The earlier block's coefficient is now complete: the weight of the
    // comparison that ended at it (if any) less this one's.
    double before = 0;
    if (!ended_.empty() && ended_.front().first == later - lag_) {
        before = ended_.front().second;
        ended_.pop_front();
    }
    settle(before - w);
    ended_.emplace_back(later, w);
    const double d = std::arg(product * std::conj(turn_));
    spread_ += w * d * d;
    for (const double r : recent_) neighbours_ += w * d * r;
    recent_.push_back(d);
    if (recent_.size() > reach_) recent_.pop_front();
}

double DriftMeter::ppm_of(double phase) const {
    // Our clock fast by ppm: a symbol spans (1 + ppm) times its nominal
    // samples, and the line falls behind the nominal one by
    // 2 pi x symbol rate x ppm per second.
    return -phase / (twopi * symbol_rate_ * lag_seconds_) * 1e6;
}

std::optional<DriftMeter::Estimate> DriftMeter::estimate() const {
    if (weight_seconds_ < min_seconds || magnitude_ <= 0 || spread_ <= 0) return std::nullopt;
    // A comparison's phase carries two blocks' errors: each block's variance
    // is half the comparisons'. Correlated neighbours widen it.
    const double block_variance = spread_ / magnitude_ / 2;
    const double correlation = std::max(1.0, 1 + 2 * neighbours_ / spread_);
    const double variance =
        block_variance * correlation * coefficients_ / (magnitude_ * magnitude_);
    return Estimate{ppm_of(std::arg(turn_)), std::abs(ppm_of(std::sqrt(variance)))};
}

std::optional<double> DriftMeter::ppm() const {
    const auto e = estimate();
    if (!e) return std::nullopt;
    if (e->uncertainty > max_uncertainty_ppm &&
        std::abs(e->ppm) < min_relative_size * e->uncertainty)
        return std::nullopt;
    if (std::abs(turn_) < min_agreement * magnitude_) return std::nullopt;
    return e->ppm;
}

}  // namespace chorus
