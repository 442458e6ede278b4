#include "robust/tonedemap.h"

#include <algorithm>
#include <cmath>

#include "robust/tonedrift.h"

namespace chorus {

namespace {

using cplx = std::complex<double>;

// The unit phasor at half the angle of the unit phasor u, the angle taken
// in (-pi, pi] as std::arg() takes it: two square roots, where arg() and
// polar() would cost an arc tangent, a sine and a cosine. Each branch
// avoids the cancellation of the other near its edge.
cplx half_angle(cplx u) {
    if (u.real() >= 0) {
        const double c = std::sqrt((1 + u.real()) / 2);
        return {c, u.imag() / (2 * c)};
    }
    const double s = std::sqrt((1 - u.real()) / 2);
    return {std::fabs(u.imag()) / (2 * s), std::signbit(u.imag()) ? -s : s};
}

}  // namespace

std::vector<std::complex<double>> tone_channel(std::span<const ToneValues> values, std::size_t tone,
                                               std::size_t window, double noise) {
    const std::size_t n = values.size();
    std::vector<cplx> fourth(n);
    std::vector<double> power(n), present(n);
    for (std::size_t s = 0; s < n; ++s) {
        if (!values[s].present) continue;
        const cplx c(values[s].v[tone]);
        const double p = std::norm(c);
        power[s] = p;
        present[s] = 1;
        if (p > 0) fourth[s] = (c * c) * (c * c) / p;
    }
    std::vector<cplx> h(n);
    cplx sum4 = 0;
    double sum_p = 0, sum_n = 0;
    std::size_t lo = 0, hi = 0;
    for (std::size_t s = 0; s < n; ++s) {
        for (const std::size_t want = std::min(n, s + window + 1); hi < want; ++hi)
            sum4 += fourth[hi], sum_p += power[hi], sum_n += present[hi];
        for (const std::size_t want = s > window ? s - window : 0; lo < want; ++lo)
            sum4 -= fourth[lo], sum_p -= power[lo], sum_n -= present[lo];
        const double magnitude = std::sqrt(std::norm(sum4));
        if (sum_n < 0.5 || magnitude == 0) continue;
        const double amplitude = std::sqrt(std::max(0.0, sum_p / sum_n - noise));
        // polar(amplitude, arg(sum4) / 4)
        h[s] = amplitude * half_angle(half_angle(sum4 / magnitude));
    }
    return h;
}

namespace {

// The two bits of a step, read in the orientation: word 0's bit is 1 at
// steps 0 and 3, word 1's at steps 0 and 1 (Gray-coded quarter turns).

// The step each quarter-turn step of the tone values reads as in o
// (oriented_step()), looked up once per call rather than per bit.
using StepTable = std::array<unsigned, 4>;
StepTable step_table(Orientation o) {
    StepTable table{};
    for (unsigned q = 0; q < 4; ++q) table[q] = oriented_step(q, o);
    return table;
}

// Log-likelihood ratios of the two bits carried from prev to cur, both
// seen through the channel h with noise power noise, the steps read as
// steps says; each sum of likelihoods taken by its largest term (within a
// fraction of a decibel of the exact sums, at a tenth of the cost).
std::array<float, 2> step_llrs(cplx prev, cplx cur, cplx h, double noise, const StepTable &steps) {
    const cplx a = prev * std::conj(h) * (2 / noise);
    const cplx b = cur * std::conj(h) * (2 / noise);
    // Re(x i^-theta) for theta = 0..3 quarter turns.
    const double ra[4] = {a.real(), a.imag(), -a.real(), -a.imag()};
    const double rb[4] = {b.real(), b.imag(), -b.real(), -b.imag()};
    double ones[2] = {-1e300, -1e300}, zeros[2] = {-1e300, -1e300};
    for (unsigned q = 0; q < 4; ++q) {
        double l = -1e300;
        for (unsigned theta = 0; theta < 4; ++theta)
            l = std::max(l, ra[theta] + rb[(theta + q) % 4]);
        const unsigned d = steps[q];
        double &w0 = word0_bit[d] ? ones[0] : zeros[0];
        double &w1 = word1_bit[d] ? ones[1] : zeros[1];
        w0 = std::max(w0, l);
        w1 = std::max(w1, l);
    }
    return {static_cast<float>(ones[0] - zeros[0]), static_cast<float>(ones[1] - zeros[1])};
}

}  // namespace

std::vector<float> tone_soft_bits(std::span<const ToneValues> values, std::size_t first,
                                  std::size_t count, Orientation o, std::size_t window,
                                  double noise, const ToneDriftMeter *turn) {
    std::vector<float> llr(count * bits_per_symbol, 0.0f);
    if (first >= values.size()) return llr;
    const std::size_t lo = first > window + 1 ? first - window - 1 : 0;
    const std::size_t hi = std::min(values.size(), first + count + window);
    std::vector<ToneValues> span(values.begin() + static_cast<std::ptrdiff_t>(lo),
                                 values.begin() + static_cast<std::ptrdiff_t>(hi));
    remove_tone_drift(span, turn ? turn->drift(hi) : tone_drift(values.first(hi)));
    noise = std::max(noise, 1e-30);
    const StepTable steps = step_table(o);
    for (std::size_t t = 0; t < data_tones; ++t) {
        const auto h = tone_channel(span, t, window, noise);
        for (std::size_t s = std::max(first, lo + 1); s < std::min(first + count, hi); ++s) {
            const ToneValues &prev = span[s - 1 - lo], &cur = span[s - lo];
            if (!prev.present || !cur.present) continue;
            const auto bits = step_llrs(cplx(prev.v[t]), cplx(cur.v[t]), h[s - lo], noise, steps);
            llr[(s - first) * bits_per_symbol + t] = bits[0];
            llr[(s - first) * bits_per_symbol + data_tones + t] = bits[1];
        }
    }
    return llr;
}

}  // namespace chorus
