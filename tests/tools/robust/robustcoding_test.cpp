// The coding layer of robust mode: convolutional codes with soft Viterbi
// decoding, the bit interleaver and the soft demapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <random>
#include <set>

#include "robust/bitinterleaver.h"
#include "robust/convcode.h"
#include "robust/softdemap.h"
#include "support/randombytes.h"

namespace chorus {
namespace {

TEST(ConvCode, DecodesACleanBlock) {
    std::mt19937 rng(1);
    for (const ConvCode code : {ConvCode::k9r2, ConvCode::k9r3}) {
        const auto data = random_bytes(100, rng);
        const auto coded = conv_encode(code, data);
        ASSERT_EQ(coded.size(), coded_bits(code, data.size()));
        std::vector<uint8_t> soft(coded.size());
        std::transform(coded.begin(), coded.end(), soft.begin(),
                       [](uint8_t b) { return static_cast<uint8_t>(b ? 255 : 0); });
        std::vector<uint8_t> out(data.size());
        conv_decode(code, soft, out);
        EXPECT_EQ(out, data) << "code " << static_cast<int>(code);
    }
}

// Each code at a load it must carry: erased symbols (128, nothing known)
// and symbols decided wrongly with full confidence, at random places.
TEST(ConvCode, CorrectsErasuresAndErrorsAtKnownRates) {
    struct Case {
        ConvCode code;
        double erased;
        double flipped;
    };
    const Case cases[] = {
        {ConvCode::k9r2, 0.30, 0.0}, {ConvCode::k9r2, 0.0, 0.04}, {ConvCode::k9r2, 0.15, 0.02},
        {ConvCode::k9r3, 0.50, 0.0}, {ConvCode::k9r3, 0.0, 0.10}, {ConvCode::k9r3, 0.25, 0.05},
    };
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        std::uniform_real_distribution<double> u(0, 1);
        const auto data = random_bytes(256, rng);
        const auto coded = conv_encode(c.code, data);
        std::vector<uint8_t> soft(coded.size());
        int erased = 0, flipped = 0;
        for (std::size_t i = 0; i < coded.size(); ++i) {
            const double r = u(rng);
            bool bit = coded[i] != 0;
            if (r < c.erased) {
                soft[i] = 128;
                ++erased;
                continue;
            }
            if (r < c.erased + c.flipped) {
                bit = !bit;
                ++flipped;
            }
            soft[i] = bit ? 255 : 0;
        }
        ASSERT_GT(erased + flipped, 0);
        std::vector<uint8_t> out(data.size());
        conv_decode(c.code, soft, out);
        EXPECT_EQ(out, data) << "code " << static_cast<int>(c.code) << " erased " << c.erased
                             << " flipped " << c.flipped;
    }
}

TEST(ConvCode, RefusesSymbolsOfTheWrongLength) {
    std::vector<uint8_t> out(4);
    const std::vector<uint8_t> soft(coded_bits(ConvCode::k9r2, 4) - 1, 128);
    EXPECT_THROW(conv_decode(ConvCode::k9r2, soft, out), std::invalid_argument);
}

TEST(BitInterleaver, IsABijection) {
    for (const std::size_t n : {1u, 2u, 30u, 180u, 30u * 137u, 30u * 400u}) {
        const BitInterleaver il(n);
        std::vector<char> seen(n, 0);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t p = il.position(j);
            ASSERT_LT(p, n);
            ASSERT_FALSE(seen[p]) << "n " << n << " position " << p << " twice";
            seen[p] = 1;
        }
    }
}

// A fade over a tenth of the block's symbols must touch the coded bits
// about evenly: never two neighbours, and in any stretch of 70 coded bits
// (the decoder's memory, five constraint lengths at rate 1/2) no more than
// twice its share.
TEST(BitInterleaver, SpreadsAFadeOverTheBlock) {
    constexpr std::size_t symbols = 200, fade = 20, stretch = 70;
    const BitInterleaver il(symbols * 30);
    for (const std::size_t start : {0u, 57u, 180u}) {
        std::vector<int> hit(il.size());
        for (std::size_t j = 0; j < il.size(); ++j) {
            const std::size_t sym = il.position(j) / 30;
            hit[j] = sym >= start && sym < start + fade ? 1 : 0;
        }
        for (std::size_t j = 0; j + 1 < hit.size(); ++j)
            ASSERT_FALSE(hit[j] && hit[j + 1]) << "fade at " << start << ", bits " << j;
        int worst = 0;
        for (std::size_t j = 0; j + stretch <= hit.size(); ++j)
            worst =
                std::max(worst, std::accumulate(hit.begin() + static_cast<long>(j),
                                                hit.begin() + static_cast<long>(j + stretch), 0));
        EXPECT_LE(worst, 2 * static_cast<int>(stretch * fade / symbols)) << "fade at " << start;
    }
}

// Any 15 neighbouring coded bits ride on 15 different tones, so a tone
// lost for the whole block costs one coded bit in 15 at most.
TEST(BitInterleaver, PutsNeighboursOnDifferentTones) {
    const BitInterleaver il(30 * 137);
    for (std::size_t j = 0; j + 15 <= il.size(); j += 7) {
        std::set<std::size_t> tones;
        for (std::size_t k = j; k < j + 15; ++k) tones.insert(il.position(k) % 15);
        ASSERT_EQ(tones.size(), 15u) << "bits from " << j;
    }
}

// The receiver's Gray mapping: the phase step of each dibit (word 0 bit,
// word 1 bit), in the reported convention.
TEST(SoftDemap, ProjectionsFollowTheGrayMapping) {
    struct Case {
        float re, im;
        int bit0, bit1;
    };
    const Case cases[] = {{1, 0, 1, 1}, {0, -1, 1, 0}, {-1, 0, 0, 0}, {0, 1, 0, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(word0_projection(c.re, c.im) > 0, c.bit0 == 1) << c.re << "," << c.im;
        EXPECT_EQ(word1_projection(c.re, c.im) > 0, c.bit1 == 1) << c.re << "," << c.im;
    }
}

// A tone without signal gives phasors of noise times noise: they must
// count for little, however small the noise is, and a clean tone's
// metrics must carry the right signs.
TEST(SoftDemap, AFadedToneCountsForLittle) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    constexpr int faded = 4;
    std::vector<SymbolPhasors> symbols(60);
    std::vector<int> sent(symbols.size() * bits_per_symbol);
    std::array<std::complex<float>, data_tones> previous{};
    previous.fill({1, 0});
    for (std::size_t s = 0; s < symbols.size(); ++s)
        for (int t = 0; t < data_tones; ++t) {
            const int quadrant = static_cast<int>(rng() % 4);
            // Unit phase steps 0, -90, 180, 90 degrees carry 11, 10, 00, 01.
            const int b0 = quadrant <= 1, b1 = quadrant == 0 || quadrant == 3;
            sent[s * bits_per_symbol + static_cast<std::size_t>(t)] = b0;
            sent[s * bits_per_symbol + data_tones + static_cast<std::size_t>(t)] = b1;
            const float amp = t == faded ? 0.0f : 1.0f;
            const std::complex<float> step =
                std::polar(1.0f, -1.5707963f * static_cast<float>(quadrant));
            const auto ts = static_cast<std::size_t>(t);
            const std::complex<float> current = previous[ts] * step;
            const std::complex<float> a =
                amp * previous[ts] + std::complex<float>(noise(rng), noise(rng));
            const std::complex<float> b =
                amp * current + std::complex<float>(noise(rng), noise(rng));
            previous[ts] = current;
            const std::complex<float> z = std::conj(a) * b;
            symbols[s].re[ts] = z.real();
            symbols[s].im[ts] = z.imag();
        }
    const auto llr = soft_bits(symbols);
    double strong = 0, weak = 0;
    int wrong = 0;
    for (std::size_t p = 0; p < llr.size(); ++p) {
        if (p % data_tones == faded) {
            weak += std::fabs(llr[p]);
            continue;
        }
        strong += std::fabs(llr[p]);
        wrong += (llr[p] > 0) != (sent[p] == 1) ? 1 : 0;
    }
    strong /= static_cast<double>(llr.size()) * 14 / 15;
    weak /= static_cast<double>(llr.size()) / 15;
    EXPECT_LT(weak, 0.2 * strong);
    EXPECT_LT(wrong, 100);  // differential detection at 7 dB per tone: about 4 %
}

TEST(SoftDemap, SoftSymbolsAreCentredAndLimited) {
    EXPECT_EQ(soft_symbol(0.0f), 128);
    EXPECT_GT(soft_symbol(1.0f), 128);
    EXPECT_LT(soft_symbol(-1.0f), 128);
    EXPECT_EQ(soft_symbol(1e9f), 255);
    EXPECT_EQ(soft_symbol(-1e9f), 0);
    EXPECT_EQ(soft_symbol(std::nanf("")), 128);
}

}  // namespace
}  // namespace chorus
