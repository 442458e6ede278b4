#include "modem/tunenoise.h"

#include <algorithm>
#include <cmath>

namespace chorus {

namespace {

// The noise is read half a tone spacing or more from each tune tone (where
// a steady tone leaks more than 80 dB below itself through the window over
// the receiver's tune symbols) and a quarter of one from the line that the
// tune symbols leave a symbol rate below each tone, 36 dB down.
constexpr double tone_guard_spacings = 0.5;
constexpr double line_guard_spacings = 0.25;
// Blocks of four symbols follow the phase: a tone's bin is two bins from
// the lines half a symbol rate beside it, where its power goes in the
// preamble.
constexpr double block_symbols = 4;
constexpr std::size_t half_symbol_rate_bins = 2;
constexpr double step_symbols = 2;
// A block is of the tune phase while its tone bins hold four times the
// power of those lines and of four noise bins each.
constexpr double steady_ratio = 4;
// Senders tune for at most 64 symbols; two symbols at either end are left
// out, where the phase starts or turns into the preamble.
constexpr double longest_tune_symbols = 64;
constexpr double edge_symbols = 2;
// A run of this many exact zeros is a drop-out of the capture (a sound
// server's underrun, common in a stream's first transmission), never a
// channel's noise: its edges splash over every bin.
constexpr double dropout_seconds = 0.001;

}  // namespace

TuneNoise::TuneNoise(const ModemSettings &settings, unsigned rate)
    : settings_(settings), rate_(rate), symbol_(rate / settings.symbol_rate()) {
    if (settings.tunelen == 0) return;
    window_.emplace(static_cast<std::size_t>(std::lround(settings.tunelen * symbol_)));
    block_.emplace(static_cast<std::size_t>(std::lround(block_symbols * symbol_)));
}

bool TuneNoise::is_noise_bin(double hz) const {
    const double internal = settings_.internal_rate();
    if (hz < waveform::pass_low_internal * internal || hz > waveform::pass_high_internal * internal)
        return false;
    const double spacing = waveform::tone_spacing_bins * internal / waveform::fft_bins;
    return std::none_of(
        waveform::tune_tones.begin(), waveform::tune_tones.end(), [&](unsigned tone) {
            const double f = settings_.tone_hz(tone);
            return std::fabs(hz - f) < tone_guard_spacings * spacing ||
                   std::fabs(hz - (f - settings_.symbol_rate())) < line_guard_spacings * spacing;
        });
}

bool TuneNoise::steady_tones(const Audio &audio, uint64_t start, double offset_hz) {
    PowerSpectrum &b = *block_;
    for (std::size_t i = 0; i < b.size(); ++i) b.input()[i] = audio(start + i);
    b.execute();
    const double bin_hz = static_cast<double>(rate_) / static_cast<double>(b.size());
    double tones = 0, lines = 0, noise = 0;
    std::size_t noise_bins = 0;
    for (const unsigned tone : waveform::tune_tones) {
        const auto k =
            static_cast<std::size_t>(std::lround((settings_.tone_hz(tone) + offset_hz) / bin_hz));
        if (k < half_symbol_rate_bins || k + half_symbol_rate_bins > b.size() / 2) return false;
        tones += b.power(k);
        lines += (b.power(k - half_symbol_rate_bins) + b.power(k + half_symbol_rate_bins)) / 2;
    }
    for (std::size_t k = 0; k <= b.size() / 2; ++k)
        if (is_noise_bin(static_cast<double>(k) * bin_hz - offset_hz)) {
            noise += b.power(k);
            ++noise_bins;
        }
    const double per_tone_noise = noise_bins ? noise / static_cast<double>(noise_bins) : 0;
    const double tune_tones = static_cast<double>(waveform::tune_tones.size());
    return tones > steady_ratio * lines && tones > steady_ratio * tune_tones * per_tone_noise;
}

// Windows over the receiver's tune symbols, a block apart and the last at
// the end, averaged over the noise bins; windows with a drop-out are left
// out.
std::optional<double> TuneNoise::noise(const Audio &audio, uint64_t from, uint64_t to,
                                       double offset_hz) {
    PowerSpectrum &w = *window_;
    const auto hop = static_cast<uint64_t>(std::lround(block_symbols * symbol_));
    const double bin_hz = static_cast<double>(rate_) / static_cast<double>(w.size());
    double sum = 0;
    std::size_t count = 0;
    const auto dropout = static_cast<std::size_t>(std::ceil(dropout_seconds * rate_));
    for (uint64_t start = from;; start = std::min(start + hop, to - w.size())) {
        std::size_t zeros = 0, longest_zeros = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            const int16_t v = audio(start + i);
            w.input()[i] = v;
            zeros = v == 0 ? zeros + 1 : 0;
            longest_zeros = std::max(longest_zeros, zeros);
        }
        if (longest_zeros >= dropout) {
            if (start + w.size() >= to) break;
            continue;
        }
        w.execute();
        for (std::size_t k = 0; k <= w.size() / 2; ++k)
            if (is_noise_bin(static_cast<double>(k) * bin_hz - offset_hz)) {
                sum += w.power(k);
                ++count;
            }
        if (start + w.size() >= to) break;
    }
    if (count == 0) return std::nullopt;
    return 2 * (sum / static_cast<double>(count)) / (rate_ * w.window_power());
}

std::optional<double> TuneNoise::measure(const Audio &audio, uint64_t kept_from, uint64_t taken,
                                         double found_at, double offset_hz) {
    if (!window_ || found_at < 0) return std::nullopt;
    const auto found = static_cast<uint64_t>(std::llround(found_at * rate_));
    if (found > taken || found < kept_from + window_->size()) return std::nullopt;
    const auto step = static_cast<uint64_t>(std::lround(step_symbols * symbol_));
    const auto edge = static_cast<uint64_t>(std::lround(edge_symbols * symbol_));
    const auto longest = static_cast<uint64_t>(std::lround(longest_tune_symbols * symbol_));
    const std::size_t block = block_->size();
    // The symbols the receiver needed are of the phase; it reaches further
    // while the tones stay steady.
    uint64_t from = found - window_->size();
    uint64_t to = found;
    while (from >= kept_from + step && found - from + step <= longest &&
           steady_tones(audio, from - step, offset_hz))
        from -= step;
    while (to + step <= taken && to + step - from <= longest &&
           steady_tones(audio, to + step - block, offset_hz))
        to += step;
    if (from < found - window_->size()) from += edge;
    if (to > found) to = std::max(found, to - edge);
    return noise(audio, from, to, offset_hz);
}

}  // namespace chorus
