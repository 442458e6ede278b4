// Robust mode's iterative decoder: the soft-output decoders of the
// convolutional code and of one tone's differential coding, and the two
// together on a coded block that the first pass (pair metrics and libfec's
// Viterbi decoder) gets wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>

#include "robust/bitinterleaver.h"
#include "robust/convcode.h"
#include "robust/convsiso.h"
#include "robust/diffsiso.h"
#include "robust/tonedemap.h"
#include "robust/turbo.h"
#include "support/randombytes.h"

namespace chorus {
namespace {

bool bit_of(std::span<const uint8_t> bytes, std::size_t i) {
    return (bytes[i / 8] >> (7 - i % 8)) & 1u;
}

TEST(ConvSiso, SoftOutputsAgreeWithACleanBlock) {
    std::mt19937 rng(3);
    for (const ConvCode code : {ConvCode::k9r2, ConvCode::k9r3}) {
        const auto data = random_bytes(40, rng);
        const auto coded = conv_encode(code, data);
        std::vector<float> llr(coded.size());
        for (std::size_t i = 0; i < coded.size(); ++i) llr[i] = coded[i] ? 2.0f : -2.0f;
        // Every third coded bit unknown: the code alone must tell it.
        for (std::size_t i = 0; i < llr.size(); i += 3) llr[i] = 0;
        const ConvSoftOutput out = conv_siso(code, llr);
        ASSERT_EQ(out.info.size(), 8 * data.size());
        for (std::size_t i = 0; i < out.info.size(); ++i)
            ASSERT_EQ(out.info[i] > 0, bit_of(data, i)) << "code " << int(code) << " bit " << i;
        for (std::size_t i = 0; i < coded.size(); ++i)
            ASSERT_EQ(out.coded_extrinsic[i] + llr[i] > 0, coded[i] == 1)
                << "code " << int(code) << " coded bit " << i;
    }
}

// The bits (word 0, word 1) of a step of q quarter turns in orientation o.
std::pair<bool, bool> step_bits(unsigned q, Orientation o) {
    const unsigned d = oriented_step(q, o);
    return {word0_bit[d], word1_bit[d]};
}

unsigned step_of(bool b0, bool b1, Orientation o) {
    for (unsigned q = 0; q < 4; ++q)
        if (step_bits(q, o) == std::pair(b0, b1)) return q;
    return 0;
}

// The bits' metrics and each symbol's expected value, on which the channel
// is estimated again.
TEST(DifferentialSiso, SoftOutputsAgreeWithACleanToneInEveryOrientation) {
    std::mt19937 rng(5);
    for (const Orientation o : orientations()) {
        std::vector<ToneObservation> obs{{{0.6f, 0.8f}, {0.6f, 0.8f}}};
        std::vector<std::pair<bool, bool>> sent;
        std::complex<float> v = obs[0].value;
        for (int k = 0; k < 40; ++k) {
            const bool b0 = rng() & 1u, b1 = rng() & 1u;
            for (unsigned q = step_of(b0, b1, o); q > 0; --q) v *= std::complex<float>(0, 1);
            obs.push_back({v, {0.6f, 0.8f}});
            sent.emplace_back(b0, b1);
        }
        const std::vector<StepBits> prior(sent.size(), StepBits{0, 0});
        std::vector<std::complex<float>> expected;
        const auto out = differential_siso(obs, prior, 0.5, o, &expected);
        ASSERT_EQ(out.size(), sent.size());
        ASSERT_EQ(expected.size(), obs.size());
        for (std::size_t k = 0; k < obs.size(); ++k)
            EXPECT_LT(std::abs(expected[k] - obs[k].value / obs[k].channel), 0.05f)
                << "symbol " << k;
        for (std::size_t k = 0; k < sent.size(); ++k) {
            EXPECT_EQ(out[k][0] > 0, sent[k].first) << "step " << k;
            EXPECT_EQ(out[k][1] > 0, sent[k].second) << "step " << k;
        }
    }
}

// A block laid out as robust mode sends it: the coded bits through the
// interleaver onto 15 tones, each differentially coded, one data symbol
// after another behind a reference symbol, with Gaussian noise and a known
// flat channel.
struct NoisyBlock {
    std::vector<uint8_t> data;
    TurboBlock block;
    std::vector<std::size_t> sent;
};

NoisyBlock noisy_block(ConvCode code, std::size_t bytes, double noise, uint32_t seed) {
    std::mt19937 rng(seed);
    NoisyBlock nb;
    nb.data = random_bytes(bytes, rng);
    const auto coded = conv_encode(code, nb.data);
    const std::size_t symbols = (coded.size() + bits_per_symbol - 1) / bits_per_symbol;
    const std::size_t n = symbols * bits_per_symbol;
    const BitInterleaver il(n);
    std::vector<uint8_t> stream(n);
    for (std::size_t j = 0; j < n; ++j) stream[il.position(j)] = coded[j % coded.size()];
    for (std::size_t i = 0; i < coded.size(); ++i) nb.sent.push_back(i);
    std::normal_distribution<float> g(0, static_cast<float>(std::sqrt(noise / 2)));
    TurboBlock &b = nb.block;
    b.noise = noise;
    std::array<std::complex<float>, data_tones> tone{};
    tone.fill({1, 0});
    for (std::size_t s = 0; s <= symbols; ++s) {
        ToneValues v;
        v.present = true;
        for (std::size_t t = 0; t < data_tones; ++t) {
            if (s > 0) {
                const std::size_t at = (s - 1) * bits_per_symbol;
                for (unsigned q = step_of(stream[at + t], stream[at + data_tones + t], {}); q > 0;
                     --q)
                    tone[t] *= std::complex<float>(0, 1);
            }
            v.v[t] = tone[t] + std::complex<float>(g(rng), g(rng));
        }
        b.values.push_back(v);
        b.channel.push_back({});
        b.channel.back().fill({1, 0});
        b.data_symbol.push_back(static_cast<long>(s) - 1);
    }
    return nb;
}

std::size_t wrong_bytes(std::span<const uint8_t> got, std::span<const uint8_t> want) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) wrong += got[i] != want[i];
    return wrong;
}

// The first pass: pair metrics, summed over the positions of each coded
// bit, into libfec's Viterbi decoder.
std::vector<uint8_t> first_pass(ConvCode code, const NoisyBlock &nb) {
    const std::size_t symbols = nb.block.values.size() - 1;
    const auto llr = tone_soft_bits(nb.block.values, 1, symbols, {}, 8, nb.block.noise);
    const BitInterleaver il(llr.size());
    std::vector<float> sum(nb.sent.size(), 0.0f);
    for (std::size_t j = 0; j < llr.size(); ++j) sum[j % sum.size()] += llr[il.position(j)];
    std::vector<uint8_t> soft(sum.size());
    std::transform(sum.begin(), sum.end(), soft.begin(), [](float l) { return soft_symbol(l); });
    std::vector<uint8_t> out(nb.data.size());
    conv_decode(code, soft, out);
    return out;
}

// Below the rate 1/2 code's threshold with pair metrics (Es/N0 3.5 dB, the
// first pass leaves 8 to 56 % of the bytes wrong): the iterations put
// nearly every block right, and none comes out worse.
TEST(TurboDecode, PutsRightBlocksTheFirstPassGetsWrong) {
    int first_wrong = 0, turbo_wrong = 0;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const NoisyBlock nb = noisy_block(ConvCode::k9r2, 119, 0.45, seed);
        auto out = first_pass(ConvCode::k9r2, nb);
        const std::size_t before = wrong_bytes(out, nb.data);
        if (before == 0) continue;
        ++first_wrong;
        const BlockCheck check = [&](std::span<const uint8_t> b) {
            const std::size_t wrong = wrong_bytes(b, nb.data);
            return BlockVerdict{b.size() - wrong, wrong};
        };
        const std::size_t after =
            turbo_decode(nb.block, {ConvCode::k9r2, nb.sent}, check, check(out), out, 8).faulty;
        EXPECT_LE(after, before) << "seed " << seed;
        EXPECT_EQ(wrong_bytes(out, nb.data), after) << "seed " << seed;
        turbo_wrong += after > 0;
    }
    EXPECT_GE(first_wrong, 10);
    EXPECT_LE(turbo_wrong, 1);
}

}  // namespace
}  // namespace chorus
