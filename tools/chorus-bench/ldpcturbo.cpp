#include "ldpcturbo.h"

#include <algorithm>
#include <vector>

#include "robust/bitinterleaver.h"

namespace chorus::bench {

namespace {

// Belief-propagation iterations per outer iteration: of 2, 4, 8 and 15
// (with 50, 30, 20 and 15 outer iterations) 4 came out best, on AWGN with
// 128-byte blocks. The metrics are passed on unscaled: scaled by 0.6 as
// turbo.cpp's, 0.9 or 1.25 the blocks came right 0.2 to 0.6 dB later.
constexpr int outer_bp_iterations = 4;

}  // namespace

BlockVerdict ldpc_turbo_decode(const TurboBlock &given, LdpcCode &code, const BlockCheck &check,
                               BlockVerdict verdict, std::span<uint8_t> out, int iterations) {
    TurboBlock block = given;  // its channel is estimated again
    std::size_t positions = 0;
    for (const long d : block.data_symbol)
        positions = std::max(positions, static_cast<std::size_t>(d + 1) * bits_per_symbol);
    const LdpcLayout layout = ldpc_layout(out.size());
    const std::size_t sent = layout.sent_bits();
    if (positions == 0) return verdict;
    const BitInterleaver il(positions);
    std::vector<float> prior(positions, 0.0f), sum(sent), posterior(sent);
    std::vector<uint8_t> bytes(out.size());
    for (int it = 0; it < iterations && verdict.faulty > 0; ++it) {
        const auto inner = inner_pass(block, prior, it > 0);
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (std::size_t j = 0; j < positions; ++j) sum[j % sent] += inner[il.position(j)];
        ldpc_decode_soft(code, layout, sum, posterior, outer_bp_iterations);
        ldpc_bytes(posterior, bytes);
        if (const BlockVerdict v = check(bytes); v.better_than(verdict)) {
            verdict = v;
            std::copy(bytes.begin(), bytes.end(), out.begin());
        }
        // The code's extrinsic word on each bit (its a-posteriori ratio less
        // what went in) and the other positions that carried it.
        for (std::size_t j = 0; j < positions; ++j) {
            const std::size_t p = il.position(j), c = j % sent;
            prior[p] = posterior[c] - inner[p];
        }
    }
    return verdict;
}

}  // namespace chorus::bench
