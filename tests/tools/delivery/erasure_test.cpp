// The erasure layer: any k of the k data and repair blocks give the data
// back, whatever the group size.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "delivery/erasure.h"

namespace {

namespace er = chorus::erasure;

std::vector<er::Block> random_blocks(int k, std::size_t length, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<er::Block> out(static_cast<std::size_t>(k), er::Block(length));
    for (auto &b : out)
        for (auto &v : b) v = static_cast<uint8_t>(rng());
    return out;
}

TEST(Erasure, AnyKOfKPlusRRebuildTheData) {
    struct Case {
        int k, r;
        std::size_t length;
    };
    // One block, a small group, the largest group with as much repair, the
    // most data a group can hold, and empty blocks (an empty file).
    const std::vector<Case> cases = {
        {1, 3, 128}, {5, 2, 7}, {127, 128, 64}, {254, 1, 16}, {3, 2, 0}};
    for (const auto &c : cases) {
        const auto data = random_blocks(c.k, c.length, static_cast<unsigned>(c.k));
        std::vector<int> rows(static_cast<std::size_t>(c.r));
        std::iota(rows.begin(), rows.end(), c.k);
        const auto repair = er::encode(data, rows);
        ASSERT_EQ(repair.size(), rows.size());
        std::vector<std::pair<int, const er::Block *>> all;
        for (int i = 0; i < c.k; ++i) all.emplace_back(i, &data[static_cast<std::size_t>(i)]);
        for (int i = 0; i < c.r; ++i)
            all.emplace_back(c.k + i, &repair[static_cast<std::size_t>(i)]);
        std::mt19937 rng(7);
        for (int trial = 0; trial < 20; ++trial) {
            std::shuffle(all.begin(), all.end(), rng);
            // As many repair rows as possible among the k kept.
            if (trial == 0)
                std::sort(all.begin(), all.end(),
                          [](auto &a, auto &b) { return a.first > b.first; });
            const std::vector<std::pair<int, const er::Block *>> kept(all.begin(),
                                                                      all.begin() + c.k);
            const auto got = er::decode(c.k, kept);
            ASSERT_TRUE(got) << c.k << "+" << c.r;
            EXPECT_EQ(*got, data) << c.k << "+" << c.r << " trial " << trial;
        }
        // One short of k: no guess.
        const std::vector<std::pair<int, const er::Block *>> short_of(all.begin(),
                                                                      all.begin() + c.k - 1);
        EXPECT_FALSE(er::decode(c.k, short_of));
    }
}

TEST(Erasure, RefusesWhatDoesNotFit) {
    const auto data = random_blocks(4, 8, 1);
    EXPECT_THROW(er::encode(data, {3}), std::invalid_argument);  // a data row
    EXPECT_THROW(er::encode(data, {255}), std::invalid_argument);
    EXPECT_THROW(er::encode(random_blocks(255, 1, 1), {}), std::invalid_argument);
    const er::Block shorter(7);
    // Rows out of range or blocks of unequal length: nothing decoded.
    EXPECT_FALSE(er::decode(2, {{0, &data[0]}, {300, &data[1]}}));
    EXPECT_FALSE(er::decode(2, {{0, &data[0]}, {5, &shorter}}));
    // The same row twice counts once.
    EXPECT_FALSE(er::decode(2, {{0, &data[0]}, {0, &data[0]}}));
}

}  // namespace
