#include "robust/turbo.h"

#include <algorithm>

#include "robust/bitinterleaver.h"
#include "robust/convsiso.h"
#include "robust/diffsiso.h"

namespace chorus {

namespace {

// Max-log metrics claim too much, and the channel and noise are
// estimates: scaled down before they are passed on, both decoders' metrics
// let the iterations converge where they would otherwise swing between
// wrong decisions (on AWGN at -1 dB 30 frames of 400 instead of 2 with
// only the outer code's metrics scaled, by 0.75).
constexpr float extrinsic_scale = 0.6f;

// Symbols each side over which the channel is estimated again from the
// symbols the decoders expect: as tonedemap's estimate.
constexpr std::size_t channel_window = 8;

// Tone t's channel estimated again from its values, each turned back by the
// symbol the inner decoder expects there (its mean over the four phases):
// once the outer code's metrics make the symbols sure, this estimate is
// free of the fourth power's noise (on AWGN at -1 dB 126 frames of 400
// instead of 46). It is taken in the trellis's own quarter turns, so that
// the states keep their meaning.
void follow_channel(std::span<const ToneObservation> obs,
                    std::span<const std::complex<float>> expected, std::size_t t, TurboBlock &b) {
    const std::size_t n = obs.size();
    std::complex<double> sum = 0;
    std::size_t lo = 0, hi = 0;
    auto term = [&](std::size_t k) {
        return std::complex<double>(obs[k].value * std::conj(expected[k]));
    };
    for (std::size_t k = 0; k < n; ++k) {
        for (const std::size_t want = std::min(n, k + channel_window + 1); hi < want; ++hi)
            sum += term(hi);
        for (const std::size_t want = k > channel_window ? k - channel_window : 0; lo < want; ++lo)
            sum -= term(lo);
        b.channel[k][t] = sum / static_cast<double>(hi - lo);
    }
}

std::vector<uint8_t> bytes_of(std::span<const float> info) {
    std::vector<uint8_t> bytes(info.size() / 8, 0);
    for (std::size_t i = 0; i < 8 * bytes.size(); ++i)
        if (info[i] > 0) bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | 0x80u >> (i % 8));
    return bytes;
}

}  // namespace

std::vector<float> inner_pass(TurboBlock &b, std::span<const float> prior, bool reestimate) {
    std::vector<float> out(prior.size(), 0.0f);
    const std::size_t n = b.values.size();
    std::vector<ToneObservation> obs(n);
    std::vector<StepBits> steps(n > 0 ? n - 1 : 0);
    std::vector<std::complex<float>> expected;
    for (std::size_t t = 0; t < data_tones; ++t) {
        for (std::size_t k = 0; k < n; ++k) {
            const bool have = b.values[k].present;
            obs[k] = {have ? b.values[k].v[t] : std::complex<float>{},
                      std::complex<float>(b.channel[k][t])};
            if (k == 0) continue;
            const long d = b.data_symbol[k];
            steps[k - 1] =
                d < 0 ? StepBits{0, 0}
                      : StepBits{
                            prior[static_cast<std::size_t>(d) * bits_per_symbol + t],
                            prior[static_cast<std::size_t>(d) * bits_per_symbol + data_tones + t]};
        }
        const auto ext =
            differential_siso(obs, steps, b.noise, b.orientation, reestimate ? &expected : nullptr);
        if (reestimate) follow_channel(obs, expected, t, b);
        for (std::size_t k = 1; k < n; ++k) {
            const long d = b.data_symbol[k];
            if (d < 0) continue;
            out[static_cast<std::size_t>(d) * bits_per_symbol + t] = ext[k - 1][0];
            out[static_cast<std::size_t>(d) * bits_per_symbol + data_tones + t] = ext[k - 1][1];
        }
    }
    return out;
}

BlockVerdict turbo_decode(const TurboBlock &given, const TurboCode &code, const BlockCheck &check,
                          BlockVerdict verdict, std::span<uint8_t> out, int iterations) {
    TurboBlock block = given;  // its channel is estimated again
    std::size_t positions = 0;
    for (const long d : block.data_symbol)
        positions = std::max(positions, static_cast<std::size_t>(d + 1) * bits_per_symbol);
    if (positions == 0 || code.sent.empty()) return verdict;
    const BitInterleaver il(positions);
    const std::size_t coded = coded_bits(code.code, out.size());
    std::vector<float> prior(positions, 0.0f), sum(coded);
    for (int it = 0; it < iterations && verdict.faulty > 0; ++it) {
        // From the second iteration on the outer code's metrics make the
        // symbols sure enough to estimate the channel on.
        auto inner = inner_pass(block, prior, it > 0);
        // The first pass has no a-priori metrics: its output is the pair
        // metric, as sure as the first pass took it.
        if (it > 0)
            for (float &v : inner) v *= extrinsic_scale;
        // Every position that carried a coded bit adds to it.
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (std::size_t j = 0; j < positions; ++j)
            sum[code.sent[j % code.sent.size()]] += inner[il.position(j)];
        const ConvSoftOutput outer = conv_siso(code.code, sum);
        const auto bytes = bytes_of(outer.info);
        if (const BlockVerdict v = check(bytes); v.better_than(verdict)) {
            verdict = v;
            std::copy(bytes.begin(), bytes.end(), out.begin());
        }
        // What a position learns: the code's word on its bit and the other
        // positions that carried the same bit.
        for (std::size_t j = 0; j < positions; ++j) {
            const std::size_t p = il.position(j), c = code.sent[j % code.sent.size()];
            prior[p] = extrinsic_scale * (outer.coded_extrinsic[c] + sum[c] - inner[p]);
        }
    }
    return verdict;
}

}  // namespace chorus
