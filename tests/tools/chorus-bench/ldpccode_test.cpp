// The bench's LDPC code: the encoder's words satisfy the code's checks at
// every expansion, blocks are shared out over shortened words, and the
// belief-propagation decoder corrects what a rate 1/2 code must.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ldpccode.h"

namespace chorus::bench {
namespace {

TEST(LdpcCode, ParityMakesCodeWordsAtEveryExpansion) {
    std::mt19937 rng(3);
    for (std::size_t z = LdpcCode::min_z; z <= LdpcCode::max_z; z += LdpcCode::z_step) {
        const LdpcCode code(z);
        std::vector<uint8_t> word(code.info_bits());
        for (auto &b : word) b = static_cast<uint8_t>(rng() & 1);
        const auto p = code.parity(word);
        word.insert(word.end(), p.begin(), p.end());
        EXPECT_TRUE(code.is_code_word(word)) << "z " << z;
        word[rng() % word.size()] ^= 1;
        EXPECT_FALSE(code.is_code_word(word)) << "z " << z;
    }
    EXPECT_THROW(LdpcCode(20), std::invalid_argument);
    EXPECT_THROW(LdpcCode(98), std::invalid_argument);
    EXPECT_THROW(LdpcCode(50), std::invalid_argument);
}

TEST(LdpcLayout, SharesABlockOverTheFewestSmallestWords) {
    struct Case {
        std::size_t bytes, words, z;
    };
    for (const Case c : {Case{1, 1, 24}, Case{36, 1, 24}, Case{37, 1, 28}, Case{128, 1, 88},
                         Case{144, 1, 96}, Case{145, 2, 52}, Case{640, 5, 88}}) {
        const LdpcLayout l = ldpc_layout(c.bytes);
        EXPECT_EQ(l.words, c.words) << c.bytes;
        EXPECT_EQ(l.z, c.z) << c.bytes;
        std::size_t info = 0;
        for (std::size_t w = 0; w < l.words; ++w) info += l.word_info(w);
        EXPECT_EQ(info, 8 * c.bytes);
        EXPECT_EQ(l.sent_bits(), 8 * c.bytes + l.words * 12 * l.z);
    }
}

// Each sent bit wrong with probability p, its ratio the one p gives: 5 %
// wrong is well inside what a rate 1/2 code of these lengths corrects,
// 15 % beyond it (the decoder must say so).
TEST(LdpcCode, DecodesNoisyBlocksAndReportsFailure) {
    std::mt19937 rng(5);
    for (const std::size_t bytes : {20, 128, 300, 640}) {
        std::vector<uint8_t> data(bytes);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        const auto sent = ldpc_encode(data);
        ASSERT_EQ(sent.size(), ldpc_layout(bytes).sent_bits());
        const auto received = [&](double wrong) {
            std::bernoulli_distribution flip(wrong);
            std::vector<float> llr(sent.size());
            const auto certainty = static_cast<float>(std::log((1 - wrong) / wrong));
            for (std::size_t i = 0; i < sent.size(); ++i)
                llr[i] = (sent[i] != flip(rng) ? 1.0f : -1.0f) * certainty;
            return llr;
        };
        LdpcCode code(ldpc_layout(bytes).z);
        std::vector<uint8_t> out(bytes);
        EXPECT_EQ(ldpc_decode(code, received(0.05), out, 50), ldpc_layout(bytes).words) << bytes;
        EXPECT_EQ(out, data) << bytes;
        EXPECT_EQ(ldpc_decode(code, received(0.15), out, 50), 0u) << bytes;
    }
}

}  // namespace
}  // namespace chorus::bench
