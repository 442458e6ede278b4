#include "robust/convsiso.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <stdexcept>

namespace chorus {

namespace {

constexpr int memory = 8;  // K - 1 for both codes
constexpr std::size_t states = std::size_t{1} << memory;
// A register is a state and the new bit: (state << 1) | bit.
constexpr std::size_t registers = 2 * states;
constexpr std::size_t max_outputs = 3;
constexpr float impossible = -1e30f;

struct Trellis {
    std::size_t outputs;
    // Per register: its coded bits, bit o for output o.
    std::array<unsigned, registers> pattern{};
};

Trellis trellis_of(ConvCode code) {
    const auto polys = generators(code);
    if (shape_of(code).constraint != memory + 1 || polys.size() > max_outputs)
        throw std::logic_error("no soft-output trellis for this code");
    Trellis t{polys.size()};
    for (unsigned r = 0; r < registers; ++r)
        for (std::size_t o = 0; o < polys.size(); ++o)
            t.pattern[r] |= static_cast<unsigned>(std::popcount(r & polys[o]) & 1) << o;
    return t;
}

// The metric of each register at one step: half the metrics of its coded
// bits, signed by the bits (the other half, common to all, left out), and
// none for a new 1 bit in the tail.
void branch_metrics(const Trellis &t, const float *llr, bool tail,
                    std::array<float, registers> &gamma) {
    std::array<float, std::size_t{1} << max_outputs> by_pattern{};
    for (unsigned p = 0; p < (1u << t.outputs); ++p) {
        float m = 0;
        for (std::size_t o = 0; o < t.outputs; ++o) m += (p >> o & 1u ? 0.5f : -0.5f) * llr[o];
        by_pattern[p] = m;
    }
    for (std::size_t r = 0; r < registers; ++r)
        gamma[r] = tail && (r & 1u) ? impossible : by_pattern[t.pattern[r]];
}

}  // namespace

ConvSoftOutput conv_siso(ConvCode code, std::span<const float> coded) {
    const Trellis t = trellis_of(code);
    if (coded.size() % t.outputs != 0 || coded.size() / t.outputs < memory)
        throw std::invalid_argument("coded metrics do not make a terminated block");
    const std::size_t steps = coded.size() / t.outputs;
    const std::size_t info = steps - memory;

    // alpha[k]: best metric of a path from the start to each state before
    // step k; state s at step k+1 comes from register (b << 8) | s.
    std::vector<std::array<float, states>> alpha(steps + 1);
    alpha[0].fill(impossible);
    alpha[0][0] = 0;
    std::array<float, registers> gamma{};
    for (std::size_t k = 0; k < steps; ++k) {
        branch_metrics(t, &coded[k * t.outputs], k >= info, gamma);
        const auto &a = alpha[k];
        auto &next = alpha[k + 1];
        for (std::size_t s = 0; s < states; ++s)
            next[s] = std::max(a[s >> 1] + gamma[s], a[(s >> 1) | states / 2] + gamma[s | states]);
        const float top = *std::max_element(next.begin(), next.end());
        for (float &v : next) v -= top;
    }

    ConvSoftOutput out;
    out.coded_extrinsic.resize(coded.size());
    out.info.resize(info);
    std::array<float, states> beta{}, previous{};
    beta.fill(impossible);
    beta[0] = 0;
    for (std::size_t k = steps; k-- > 0;) {
        branch_metrics(t, &coded[k * t.outputs], k >= info, gamma);
        const auto &a = alpha[k];
        std::array<float, 2> bit{impossible, impossible};
        std::array<std::array<float, 2>, max_outputs> coded_bit{};
        for (auto &c : coded_bit) c = {impossible, impossible};
        for (std::size_t r = 0; r < registers; ++r) {
            const float m = a[r >> 1] + gamma[r] + beta[r % states];
            bit[r & 1u] = std::max(bit[r & 1u], m);
            for (std::size_t o = 0; o < t.outputs; ++o) {
                float &c = coded_bit[o][t.pattern[r] >> o & 1u];
                c = std::max(c, m);
            }
        }
        if (k < info) out.info[k] = bit[1] - bit[0];
        for (std::size_t o = 0; o < t.outputs; ++o)
            out.coded_extrinsic[k * t.outputs + o] =
                coded_bit[o][1] - coded_bit[o][0] - coded[k * t.outputs + o];
        for (std::size_t s = 0; s < states; ++s) {
            const std::size_t r = s << 1;
            previous[s] = std::max(gamma[r % registers] + beta[r % states],
                                   gamma[(r | 1u) % registers] + beta[(r | 1u) % states]);
        }
        const float top = *std::max_element(previous.begin(), previous.end());
        for (std::size_t s = 0; s < states; ++s) beta[s] = previous[s] - top;
    }
    return out;
}

}  // namespace chorus
