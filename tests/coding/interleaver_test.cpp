#include "coding/interleaver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

interleaver withdepth(int32_t depth) {
    interleaver il{};
    il.depth = depth;
    ilvreset(il);
    return il;
}

// Interleaving then deinterleaving delays every word by exactly 15 * depth
// words, the ring's zeros coming out first.
TEST(Interleaver, RoundTripDelaysByFifteenDepthWords) {
    std::mt19937 rng(7);
    for (const int32_t depth : {0, 1, 8, 16}) {
        interleaver tx = withdepth(depth);
        interleaver rx = withdepth(depth);
        const size_t delay = 15u * static_cast<size_t>(depth);
        std::vector<uint32_t> sent;
        for (size_t call = 0; call < delay + 500; ++call) {
            const uint32_t word = rng() & 0x7fff;
            sent.push_back(word);
            const uint32_t out = deinterleave(rx, interleave(tx, word));
            const uint32_t expected = call < delay ? 0 : sent[call - delay];
            ASSERT_EQ(out, expected) << "depth " << depth << " call " << call;
        }
    }
}

TEST(Interleaver, DepthZeroLeavesRecordAlone) {
    interleaver il = withdepth(0);
    il.ring[0] = 0x1234;
    il.ringidx = 7;
    EXPECT_EQ(interleave(il, 0x7fff), 0x7fffu);
    EXPECT_EQ(deinterleave(il, 0x5555), 0x5555u);
    EXPECT_EQ(il.ring[0], 0x1234u);
    EXPECT_EQ(il.ringidx, 7u);
}

TEST(Interleaver, DepthOneSendsOneBitPerWordInMaskOrder) {
    interleaver il = withdepth(1);
    const uint32_t expected[15] = {0x0001, 0x0010, 0x0100, 0x1000, 0x0002, 0x0020, 0x0200, 0x2000,
                                   0x0004, 0x0040, 0x0400, 0x4000, 0x0008, 0x0080, 0x0800};
    for (int k = 0; k < 15; ++k) EXPECT_EQ(interleave(il, k == 0 ? 0x7fff : 0), expected[k]) << k;
    EXPECT_EQ(interleave(il, 0), 0u);
}

// Neighbouring positions (neighbouring tones) leave 4 * depth words apart,
// so a burst on the channel lands on different code words.
TEST(Interleaver, NeighbouringPositionsLeaveFourDepthsApart) {
    const int32_t depth = 3;
    for (int pos = 0; pos < 14; ++pos) {
        interleaver il = withdepth(depth);
        int leaves[2] = {-1, -1};
        for (int call = 0; call < 15 * depth; ++call) {
            const uint32_t out = interleave(il, call == 0 ? (3u << pos) : 0);
            for (int b = 0; b < 2; ++b)
                if (out & (1u << (pos + b))) leaves[b] = call;
        }
        EXPECT_EQ(((leaves[1] - leaves[0]) % (15 * depth) + 15 * depth) % (15 * depth), 4 * depth)
            << pos;
    }
}

// The receiver needs no common starting point: from its 15 * depth-th call
// after a reset it follows the transmitter, whether it began on words sent
// before the transmitter's reset (noise here) or joined later.
TEST(Interleaver, ReceiverSettlesAfterOneRingFromAnyStart) {
    const int32_t depth = 2;
    const int delay = 30;
    std::vector<uint32_t> sent, onair;
    for (uint32_t i = 0; i < 11; ++i) onair.push_back((i * 40503u) & 0x7fff);  // before
    const int first = static_cast<int>(onair.size());
    interleaver tx = withdepth(depth);
    for (uint32_t i = 0; i < 200; ++i) {
        sent.push_back((i * 2654435761u) & 0x7fff);
        onair.push_back(interleave(tx, sent.back()));
    }
    for (const int start : {0, first, first + 37}) {
        interleaver rx = withdepth(depth);
        for (int s = start; s < static_cast<int>(onair.size()); ++s) {
            const uint32_t out = deinterleave(rx, onair[static_cast<size_t>(s)]);
            if (s >= start + delay && s - delay >= first) {
                ASSERT_EQ(out, sent[static_cast<size_t>(s - delay - first)]) << start << " " << s;
            }
        }
    }
}

TEST(Interleaver, ResetClearsRingAndIndex) {
    interleaver il = withdepth(16);
    for (uint32_t i = 0; i < 100; ++i) interleave(il, 0x7fff);
    ilvreset(il);
    EXPECT_EQ(il.ringidx, 0u);
    for (uint32_t slot : il.ring) EXPECT_EQ(slot, 0u);
}

}  // namespace
