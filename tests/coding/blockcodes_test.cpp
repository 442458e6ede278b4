#include "coding/blockcodes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t wordmask = 0x7fff;

blockcode coder(int32_t fectype) {
    return {fectype, wordbitsfor(fectype)};
}

// Every 15-bit pattern of exactly `weight` set bits.
std::vector<uint32_t> patterns(int weight) {
    std::vector<uint32_t> out;
    for (uint32_t e = 1; e <= wordmask; ++e)
        if (std::popcount(e) == weight) out.push_back(e);
    return out;
}

struct scheme {
    int32_t fectype;
    uint32_t wordbits;
    int corrects;  // errors always corrected
};
constexpr scheme schemes[] = {{0, 15, 0}, {1, 11, 1}, {2, 7, 2}, {3, 5, 3}};

TEST(BlockCodes, WordbitsPerScheme) {
    for (const scheme &s : schemes) EXPECT_EQ(wordbitsfor(s.fectype), s.wordbits) << s.fectype;
}

TEST(BlockCodes, WorkedEncodings) {
    EXPECT_EQ(hamencode(0x5a5), 0x0da5u);
    EXPECT_EQ(bchencode(0x55), 0x53d5u);
    EXPECT_EQ(rmencode(21), 0x52d2u);
    EXPECT_EQ(rmencode(31), 0x7fffu);
    for (const scheme &s : schemes) EXPECT_EQ(fecencode(coder(s.fectype), 0), 0u) << s.fectype;
}

TEST(BlockCodes, WorkedDecodings) {
    struct decodecase {
        int32_t fectype;
        uint32_t received;
        uint32_t result;
        uint32_t correction;
    };
    const decodecase cases[] = {
        {1, 0x0da5 ^ 0x0800, 0x0da5, 0x0800},  // wrong check bit; the whole word comes back
        {1, 0x0da5 ^ 0x0010, 0x0da5, 0x0010},  // wrong data bit
        {1, 0, 0, 0},
        {2, 0x43dd, 0x55, 0x1008},  // positions 3 and 12 wrong
        {2, 0, 0, 0},
        {3, 0x52d2 ^ 0x0007, 21, 0x0007},
        {3, 0x008b, 0, 0x008b},  // distance 4 to data 0 and 15: lower wins
        {3, 0x7fff, 31, 0},
        {3, 0, 0, 0},
    };
    for (const decodecase &c : cases) {
        uint32_t correction = 0xdead;
        EXPECT_EQ(fecdecode(coder(c.fectype), c.received, correction), c.result)
            << c.fectype << " " << c.received;
        EXPECT_EQ(correction, c.correction) << c.fectype << " " << c.received;
    }
}

TEST(BlockCodes, UncodedPassesAllBitsAndLeavesCorrection) {
    for (uint32_t word : {0u, 0x7fffu, 0x4321u}) {
        uint32_t correction = 0x1234;
        EXPECT_EQ(fecdecode(coder(0), word, correction), word);
        EXPECT_EQ(correction, 0x1234u);
        EXPECT_EQ(fecencode(coder(0), word), word);
    }
}

TEST(BlockCodes, EveryDataValueRoundTrips) {
    for (const scheme &s : schemes) {
        const blockcode il = coder(s.fectype);
        const uint32_t datamask = (1u << s.wordbits) - 1;
        for (uint32_t d = 0; d <= datamask; ++d) {
            const uint32_t word = fecencode(il, d);
            ASSERT_EQ(word & ~wordmask, 0u) << s.fectype << " " << d;
            if (s.fectype == 1 || s.fectype == 2) {
                ASSERT_EQ(word & datamask, d);  // systematic
            }
            uint32_t correction = 0;
            ASSERT_EQ(fecdecode(il, word, correction) & datamask, d) << s.fectype;
            ASSERT_EQ(correction, 0u) << s.fectype << " " << d;
        }
    }
}

// Every pattern of up to t errors on every code word is corrected, and the
// reported correction is exactly the error pattern.
TEST(BlockCodes, CorrectsEveryErrorWithinReach) {
    for (const scheme &s : schemes) {
        const blockcode il = coder(s.fectype);
        const uint32_t datamask = (1u << s.wordbits) - 1;
        for (int weight = 1; weight <= s.corrects; ++weight) {
            for (const uint32_t e : patterns(weight)) {
                for (uint32_t d = 0; d <= datamask; ++d) {
                    uint32_t correction = 0;
                    const uint32_t got = fecdecode(il, fecencode(il, d) ^ e, correction);
                    ASSERT_EQ(got & datamask, d) << s.fectype << " e=" << e << " d=" << d;
                    ASSERT_EQ(correction, e) << s.fectype << " d=" << d;
                }
            }
        }
    }
}

// The (15,11) code is perfect: every word is one code word or one bit from
// exactly one, so the decoder always lands on a code word.
TEST(BlockCodes, HammingDecodesEveryWordToACodeWord) {
    for (uint32_t w = 0; w <= wordmask; ++w) {
        uint32_t correction = 0;
        const uint32_t fixed = hamdecode(w, correction);
        ASSERT_LE(std::popcount(correction), 1) << w;
        ASSERT_EQ(fixed, w ^ correction);
        ASSERT_EQ(hamencode(fixed), fixed) << w;
    }
}

TEST(BlockCodes, BchCodeIsCyclicWithDistanceFive) {
    for (uint32_t d = 0; d < 128; ++d) {
        const uint32_t word = bchencode(d);
        if (d != 0) {
            ASSERT_GE(std::popcount(word), 5) << d;
        }
        const uint32_t rotated = ((word >> 1) | (word << 14)) & wordmask;
        ASSERT_EQ(bchencode(rotated & 0x7f), rotated) << d;
    }
}

// Beyond two errors the majority decoder still reports what it flipped.
TEST(BlockCodes, BchCorrectionDescribesResultForAnyWord) {
    for (uint32_t w = 0; w <= wordmask; ++w) {
        uint32_t correction = 0;
        const uint32_t data = bchdecode(w, correction);
        ASSERT_EQ(correction & ~wordmask, 0u);
        ASSERT_EQ((w ^ correction) & 0x7f, data) << w;
    }
}

TEST(BlockCodes, ReedMullerWeightsAndCoveringRadius) {
    int weight7 = 0, weight8 = 0;
    for (uint32_t d = 1; d < 31; ++d) {
        const int w = std::popcount(rmencode(d));
        weight7 += w == 7;
        weight8 += w == 8;
    }
    EXPECT_EQ(weight7, 15);
    EXPECT_EQ(weight8, 15);
    EXPECT_EQ(rmencode(0x20 | 3), rmencode(3));  // only the low five bits count

    // Every word decodes to a nearest code word within distance 5, the
    // lowest data value among equally near ones.
    for (uint32_t w = 0; w <= wordmask; ++w) {
        uint32_t correction = 0xffffffff;
        const uint32_t data = rmdecode(w, correction);
        const int dist = std::popcount(correction);
        ASSERT_LE(dist, 5) << w;
        ASSERT_EQ(w ^ correction, rmencode(data)) << w;
        for (uint32_t other = 0; other < 32; ++other) {
            const int od = std::popcount(w ^ rmencode(other));
            ASSERT_TRUE(od > dist || (od == dist && other >= data)) << w << " " << other;
        }
    }
}

TEST(BlockCodes, ParityCountsOnlyTheLowBits) {
    EXPECT_EQ(parity(0, 15), 0u);
    EXPECT_EQ(parity(0x7fff, 15), 1u);
    EXPECT_EQ(parity(0x180, 8), 1u);  // bit 8 lies outside
    EXPECT_EQ(parity(0xffffffff, 32), 0u);
}

}  // namespace
