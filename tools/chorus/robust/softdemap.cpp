#include "robust/softdemap.h"

#include <algorithm>
#include <cmath>

namespace chorus {

namespace {

// Symbols per stretch of one tone on which the noise is measured.
constexpr std::size_t noise_stretch = 16;
// Noise never taken below this share of the signal's mean square: a
// noiseless channel gives large but finite metrics.
constexpr double min_noise = 1e-4;

// Both projections of every symbol of one tone.
std::vector<double> projections(std::span<const SymbolPhasors> symbols, int tone) {
    const auto t = static_cast<std::size_t>(tone);
    std::vector<double> x(2 * symbols.size());
    for (std::size_t s = 0; s < symbols.size(); ++s) {
        x[2 * s] = word0_projection(symbols[s].re[t], symbols[s].im[t]);
        x[2 * s + 1] = word1_projection(symbols[s].re[t], symbols[s].im[t]);
    }
    return x;
}

// The projection of a phasor z = conj(a) b, with a and b each the tone's
// amplitude A plus complex noise of variance N, is +-m plus noise of
// variance v = sqrt2 m N + N^2 / 2, where m = A^2 / sqrt2. Given the
// second and fourth moments of a stretch, m^4 = (3 E2^2 - E4) / 2 without
// any decision, v = E2 - m^2, and N solves the quadratic.
double stretch_noise(std::span<const double> x) {
    double e2 = 0, e4 = 0;
    for (const double v : x) {
        e2 += v * v;
        e4 += v * v * v * v;
    }
    e2 /= static_cast<double>(x.size());
    e4 /= static_cast<double>(x.size());
    const double m2 = std::sqrt(std::max(0.0, (3 * e2 * e2 - e4) / 2));
    const double v = std::max(0.0, e2 - m2);
    const double m = std::sqrt(m2);
    return -std::sqrt(2.0) * m + std::sqrt(2 * m2 + 2 * v);
}

// The noise of the reception: the median over every tone's stretches, so
// that neither a faded tone nor a strong one sets it. White noise is the
// same on every tone.
double noise_level(const std::vector<std::vector<double>> &x, double mean_square) {
    std::vector<double> found;
    for (const auto &tone : x)
        for (std::size_t i = 0; i + 2 * noise_stretch <= tone.size(); i += 2 * noise_stretch)
            found.push_back(
                stretch_noise(std::span<const double>(tone).subspan(i, 2 * noise_stretch)));
    if (found.empty())
        for (const auto &tone : x) found.push_back(stretch_noise(tone));
    std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(found.size() / 2),
                     found.end());
    const double n = found.empty() ? 0.0 : found[found.size() / 2];
    return std::max(n, min_noise * std::sqrt(mean_square));
}

}  // namespace

double phasor_noise(std::span<const SymbolPhasors> symbols) {
    std::vector<std::vector<double>> x;
    double total = 0;
    for (int t = 0; t < data_tones; ++t) {
        x.push_back(projections(symbols, t));
        for (const double v : x.back()) total += v * v;
    }
    const auto n = static_cast<double>(std::max<std::size_t>(symbols.size(), 1));
    return noise_level(x, total / (2.0 * data_tones * n));
}

std::vector<float> soft_bits(std::span<const SymbolPhasors> symbols, std::size_t window) {
    const std::size_t n = symbols.size();
    std::vector<float> llr(n * bits_per_symbol, 0.0f);
    if (n == 0) return llr;
    std::vector<std::vector<double>> x;
    double total = 0;
    for (int t = 0; t < data_tones; ++t) {
        x.push_back(projections(symbols, t));
        for (const double v : x.back()) total += v * v;
    }
    const double noise = noise_level(x, total / (2.0 * data_tones * static_cast<double>(n)));
    const double rms_of_noise = noise / std::sqrt(2.0);
    for (int t = 0; t < data_tones; ++t) {
        const auto &xt = x[static_cast<std::size_t>(t)];
        // Running mean square over the window around each symbol: the
        // tone's strength there, which follows a fade.
        double sum_sq = 0;
        std::size_t lo = 0, hi = 0;
        for (std::size_t s = 0; s < n; ++s) {
            for (const std::size_t want = std::min(n, s + window + 1); hi < want; ++hi)
                sum_sq += xt[2 * hi] * xt[2 * hi] + xt[2 * hi + 1] * xt[2 * hi + 1];
            for (const std::size_t want = s > window ? s - window : 0; lo < want; ++lo)
                sum_sq -= xt[2 * lo] * xt[2 * lo] + xt[2 * lo + 1] * xt[2 * lo + 1];
            const double e2 = std::max(0.0, sum_sq / (2.0 * static_cast<double>(hi - lo)));
            const double m = std::max(0.0, std::sqrt(e2) - rms_of_noise);
            const double gain = 4 * m / (2 * std::sqrt(2.0) * m * noise + noise * noise);
            for (std::size_t b = 0; b < 2; ++b)
                llr[s * bits_per_symbol + b * data_tones + static_cast<std::size_t>(t)] =
                    static_cast<float>(gain * xt[2 * s + b]);
        }
    }
    return llr;
}

uint8_t soft_symbol(float llr, float scale) {
    if (std::isnan(llr)) return 128;
    const float v = std::nearbyint(128.0f + scale * llr);
    return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace chorus
