/*
 * Runs a forward and then a backward max-log pass over one tone's symbols, with the four
 * quarter-turn phases as states and the prior bit ratios weighing each step. The backward pass
 * joins its running metrics to the stored forward ones to give the extrinsic ratios and, if asked,
 * the expected phasors. A separate helper keeps the channel's phase free of quarter-turn jumps,
 * which the trellis would read as steps.
 */
#include "robust/diffsiso.h"

#include <algorithm>
#include <cmath>

#include "robust/tonedemap.h"

namespace chorus {

namespace {

constexpr unsigned phases = 4;
using Metrics = std::array<float, phases>;

// Re(x i^-theta) for theta = 0..3 quarter turns.
Metrics quarter_projections(std::complex<float> x) {
    return {x.real(), x.imag(), -x.real(), -x.imag()};
}

// The metric of each phase of a symbol: log-likelihood of the value given
// that the channel sent it turned by theta quarter turns.
Metrics phase_metrics(const ToneObservation &ob, float scale) {
    // The squared distance to the turned channel differs between phases only in this projection; a
    // zero value or channel favours no phase.
    return quarter_projections(ob.value * std::conj(ob.channel) * scale);
}

float max_of(const Metrics &m) {
    return *std::max_element(m.begin(), m.end());
}

}  // namespace

std::vector<StepBits> differential_siso(std::span<const ToneObservation> observations,
                                        std::span<const StepBits> prior, double noise,
                                        Orientation o, std::vector<std::complex<float>> *expected) {
    const std::size_t n = observations.size();
    std::vector<StepBits> extrinsic(n > 0 ? n - 1 : 0, StepBits{0, 0});
    if (n < 2) return extrinsic;
    const auto scale = static_cast<float>(2 / std::max(noise, 1e-30));
    // The bits of a step of q quarter turns, and the a-priori metric of
    // each step q of symbol k.
    std::array<std::array<bool, 2>, phases> bits{};
    for (unsigned q = 0; q < phases; ++q) {
        // The trellis runs in the tone's own turns and only the bit labels follow the orientation:
        // unmirrored with quarters 0, q = 1 reads as step 3.
        const unsigned d = oriented_step(q, o);
        bits[q] = {word0_bit[d], word1_bit[d]};
    }
    auto step_prior = [&](std::size_t k) {
        Metrics p{};
        // Half the ratio each way puts the full ratio between a 1 and a 0: a prior of 3 adds 1.5
        // or -1.5.
        for (unsigned q = 0; q < phases; ++q)
            for (std::size_t w = 0; w < 2; ++w)
                p[q] += (bits[q][w] ? 0.5f : -0.5f) * prior[k - 1][w];
        return p;
    };
    std::vector<Metrics> obs(n), alpha(n);
    for (std::size_t k = 0; k < n; ++k) obs[k] = phase_metrics(observations[k], scale);
    alpha[0] = obs[0];
    for (std::size_t k = 1; k < n; ++k) {
        const Metrics p = step_prior(k);
        for (unsigned to = 0; to < phases; ++to) {
            float best = -1e30f;
            for (unsigned q = 0; q < phases; ++q)
                best = std::max(best, alpha[k - 1][(to + phases - q) % phases] + p[q]);
            alpha[k][to] = best + obs[k][to];
        }
        // Only differences between phases count; taking off the top keeps the sums from growing
        // with the tone's length.
        const float top = max_of(alpha[k]);
        for (float &v : alpha[k]) v -= top;
    }
    Metrics beta{};  // after the last symbol nothing is known
    if (expected) expected->assign(n, {});
    // Each symbol's phases weighed by their a-posteriori metrics.
    auto expect = [&](std::size_t k) {
        if (!expected) return;
        Metrics post{};
        for (unsigned s = 0; s < phases; ++s) post[s] = alpha[k][s] + beta[s];
        const float top = max_of(post);
        std::complex<float> e = 0, turn = 1;
        float total = 0;
        for (unsigned s = 0; s < phases; ++s) {
            // The best phase weighs 1, so exp() cannot overflow and total is not 0.
            const float w = std::exp(post[s] - top);
            e += w * turn;
            total += w;
            turn *= std::complex<float>(0, 1);
        }
        (*expected)[k] = e / total;
    };
    for (std::size_t k = n - 1; k >= 1; --k) {
        // Needs beta as it stands for symbol k, before the end of this pass moves it to k - 1.
        expect(k);
        const Metrics p = step_prior(k);
        std::array<std::array<float, 2>, 2> best{{{-1e30f, -1e30f}, {-1e30f, -1e30f}}};
        Metrics before{};
        before.fill(-1e30f);
        for (unsigned from = 0; from < phases; ++from)
            for (unsigned q = 0; q < phases; ++q) {
                const unsigned to = (from + q) % phases;
                const float after = obs[k][to] + beta[to];
                const float m = alpha[k - 1][from] + p[q] + after;
                for (std::size_t w = 0; w < 2; ++w)
                    best[w][bits[q][w]] = std::max(best[w][bits[q][w]], m);
                before[from] = std::max(before[from], p[q] + after);
            }
        // Both bests include this bit's own prior, so its full ratio comes off; the other bit's
        // prior stays in.
        for (std::size_t w = 0; w < 2; ++w)
            extrinsic[k - 1][w] = best[w][1] - best[w][0] - prior[k - 1][w];
        const float top = max_of(before);
        for (unsigned s = 0; s < phases; ++s) beta[s] = before[s] - top;
    }
    expect(0);
    return extrinsic;
}

void unwrap_quarter_turns(std::span<std::complex<double>> channel) {
    std::complex<double> last = 0;
    for (auto &h : channel) {
        // A zero estimate has no phase, so the next one is compared with the last nonzero one.
        if (h == 0.0) continue;
        if (last != 0.0) {
            // The quarter turn of h nearest to last.
            std::complex<double> best = h, turned = h;
            for (unsigned q = 1; q < phases; ++q) {
                turned *= std::complex<double>(0, 1);
                // Every turn keeps h's magnitude, so the largest projection has the smallest angle
                // to last: with last at 80 degrees, h at -5 becomes 85.
                if ((turned * std::conj(last)).real() > (best * std::conj(last)).real())
                    best = turned;
            }
            h = best;
        }
        last = h;
    }
}

}  // namespace chorus
