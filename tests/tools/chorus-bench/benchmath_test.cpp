// The bench's own arithmetic: if the reference curve, the bit alignment or
// the statistics were wrong, every published figure would be wrong with it.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "bitcompare.h"
#include "stats.h"
#include "theory.h"

namespace chorus::bench {
namespace {

// Ideal Gray-coded DQPSK with differential detection, simulated: the
// independent check of the closed form.
double simulated_dqpsk_ber(double ebn0_db, int symbols, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // The real and imaginary parts each get variance 0.5, so the complex noise has power 1 and the
    // symbol energy is also the ratio Es/N0.
    std::normal_distribution<double> noise(0.0, std::sqrt(0.5));  // N0 = 1
    // Each symbol carries two bits, so Es is twice Eb: 0 dB gives 2.0 and 10 dB gives 20.
    const double es = 2.0 * std::pow(10.0, ebn0_db / 10.0);
    // The index is the two-bit data value and the entry is the phase step in quarter turns. Read
    // by step 0 to 3, the values are 3, 2, 0, 1, so mistaking a step for its neighbour costs one
    // bit, also across the wrap from 3 to 0.
    const int step_of[4] = {2, 3, 1, 0};  // Gray: neighbouring steps differ in one bit
    const double quarter = std::numbers::pi / 2;
    auto received = [&](int phase) {
        return std::polar(std::sqrt(es), phase * quarter) +
               std::complex<double>(noise(rng), noise(rng));
    };
    int phase = 0;
    // The reference symbol is noisy as well. A clean reference would simulate an easier channel
    // than differential detection sees.
    std::complex<double> prev = received(phase);
    long errors = 0;
    for (int i = 0; i < symbols; ++i) {
        const int d = static_cast<int>(rng() & 3);
        phase = (phase + step_of[d]) & 3;
        const std::complex<double> now = received(phase);
        // Multiplying by the conjugate of the previous symbol cancels the absolute phase and
        // leaves the step between the two, disturbed by the noise of both.
        const double angle = std::arg(now * std::conj(prev));
        // Rounds to the nearest quarter turn, then wraps: -1 becomes 3, while -2 and 2, both half
        // a turn, become 2.
        const int q = static_cast<int>(std::floor(angle / quarter + 0.5)) & 3;
        // Inverts step_of by search; this ends because the table holds each of the values 0 to 3
        // once.
        int decided = 0;
        while (step_of[decided] != q) ++decided;
        errors += std::popcount(static_cast<unsigned>(decided ^ d));
        prev = now;
    }
    return static_cast<double>(errors) / (2.0 * symbols);
}

TEST(Theory, ClosedFormAgreesWithSimulation) {
    for (const double db : {0.0, 4.0, 8.0}) {
        const double theory = dqpsk_ber(std::pow(10.0, db / 10.0));
        const double sim = simulated_dqpsk_ber(db, 200000, 7);
        // The ratio is tested, not the difference, so the 6 % tolerance stays equally strict where
        // the error rate is small.
        EXPECT_NEAR(sim / theory, 1.0, 0.06)
            << db << " dB: theory " << theory << ", simulated " << sim;
    }
}

TEST(Theory, KnownPointsAndLimits) {
    // 1e-3 at 9.2 dB is the textbook figure for differentially detected QPSK,
    // about 2.4 dB worse than coherent QPSK's 6.8 dB.
    EXPECT_NEAR(dqpsk_ebn0_db_at(1e-3), 9.2, 0.05);
    EXPECT_NEAR(dqpsk_ber(std::pow(10.0, dqpsk_ebn0_db_at(1e-5) / 10.0)), 1e-5, 1e-8);
    EXPECT_DOUBLE_EQ(dqpsk_ber(0.0), 0.5);
    EXPECT_GT(dqpsk_ber(std::pow(10.0, 2.0)), 0.0);  // 20 dB: tiny, but no underflow to 0
    EXPECT_LT(dqpsk_ber(std::pow(10.0, 2.0)), 1e-20);
    for (double db = -5; db < 20; db += 0.5)
        EXPECT_LT(dqpsk_ber(std::pow(10.0, (db + 0.5) / 10.0)),
                  dqpsk_ber(std::pow(10.0, db / 10.0)));
}

TEST(Theory, EbN0FromSnrIn3000Hz) {
    struct Case {
        double snr_db, bitrate, ebn0_db;
    };
    // The conversion adds 10 log10(3000 / bitrate): at 2500 bit/s that is 10 log10(1.2) = 0.792
    // dB, and at 3000 bit/s nothing.
    for (const Case c :
         {Case{0.0, 2500.0, 0.792}, Case{5.0, 3000.0, 5.0}, Case{0.0, 2500.0 / 3.0, 5.563}}) {
        EXPECT_NEAR(ebn0_db(c.snr_db, c.bitrate), c.ebn0_db, 0.001);
        EXPECT_NEAR(snr_db_for_ebn0(c.ebn0_db, c.bitrate), c.snr_db, 0.001);
    }
}

// Random bytes, and the same stream as a receiver delivers it: preceded by
// stray bits (not a whole number of bytes), from sent bit first (the bits
// before it lost) to sent bit keep (the rest lost), with chosen sent bits
// flipped.
struct Delivery {
    std::vector<std::uint8_t> sent, received;
};

Delivery deliver(std::size_t bytes, std::size_t stray_bits, std::size_t first,
                 std::size_t keep_bits, const std::vector<std::size_t> &flips, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Delivery d;
    for (std::size_t i = 0; i < bytes; ++i) d.sent.push_back(static_cast<std::uint8_t>(rng()));
    std::vector<int> bits;
    for (std::size_t i = 0; i < stray_bits; ++i) bits.push_back(static_cast<int>(rng() & 1));
    // Bits go out least significant first within each byte; the packing loop below uses the same
    // order.
    for (std::size_t i = first; i < keep_bits; ++i) bits.push_back((d.sent[i / 8] >> (i % 8)) & 1);
    // Flips are numbered by sent bit, so each must lie from first up to, but not including,
    // keep_bits. With stray 0 and first 3, sent bit 64 sits at index 61.
    for (const std::size_t f : flips) bits[stray_bits + f - first] ^= 1;
    // Zero bits fill the last byte: 1237 stray and 3200 sent bits make 4437, padded to 4440. The
    // comparison must not count those three.
    bits.resize((bits.size() + 7) / 8 * 8, 0);
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b = static_cast<std::uint8_t>(b | bits[i + k] << k);
        d.received.push_back(b);
    }
    return d;
}

TEST(CompareBits, FindsTheStreamAndCountsWhatDiffers) {
    struct Case {
        const char *what;
        std::size_t stray, first, keep;
        std::vector<std::size_t> flips;
        std::uint64_t errors, missing;
    };
    const std::size_t all = 400 * 8;
    const Case cases[] = {
        {"clean, byte-aligned", 0, 0, all, {}, 0, 0},
        {"clean, odd bit offset", 1237, 0, all, {}, 0, 0},
        {"errors at both ends and inside the probe",
         77,
         0,
         all,
         {0, 5, 100, 575, 576, all - 1},
         6,
         0},
        {"carrier lost after 999 bits", 9, 0, 999, {700}, 1, all - 999},
        {"first sent bits taken as the byte marker", 0, 3, all, {3, 64}, 2, 3},
    };
    for (const Case &c : cases) {
        const Delivery d = deliver(400, c.stray, c.first, c.keep, c.flips, 3);
        const BitCount r = compare_bits(d.sent, d.received);
        ASSERT_TRUE(r.found) << c.what;
        // The offset is where sent bit 0 would fall in the received bits, negative if the start
        // was lost: 0 - 3 = -3. The casts come before the subtraction because unsigned values
        // would wrap.
        EXPECT_EQ(r.offset, static_cast<std::int64_t>(c.stray) - static_cast<std::int64_t>(c.first))
            << c.what;
        EXPECT_EQ(r.errors, c.errors) << c.what;
        EXPECT_EQ(r.missing, c.missing) << c.what;
        // Every sent bit is either compared or missing, and stray or padding bits are neither:
        // with 999 bits kept, 999 + 2201 = 3200.
        EXPECT_EQ(r.compared + r.missing, all) << c.what;
    }
}

TEST(CompareBits, ManyErrorsStillAlignAtTheRightOffset) {
    // Raw BER 0.2, near the worst the receiver delivers before it gives up.
    std::mt19937_64 rng(5);
    std::vector<std::size_t> flips;
    // Flips about one in five of the 4000 bits, each at most once, so the size of flips is the
    // exact error count.
    for (std::size_t i = 0; i < 4000; ++i)
        if (rng() % 5 == 0) flips.push_back(i);
    const Delivery d = deliver(500, 333, 0, 4000, flips, 11);
    const BitCount r = compare_bits(d.sent, d.received);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.offset, 333);
    EXPECT_EQ(r.errors, flips.size());
}

TEST(CompareBits, NoiseOrTooLittleIsNotFound) {
    const Delivery d = deliver(200, 0, 0, 1600, {}, 9);
    std::mt19937_64 rng(13);
    std::vector<std::uint8_t> noise(2000);
    for (auto &b : noise) b = static_cast<std::uint8_t>(rng());
    // These 320 bits are error-free, yet too few to be accepted as a match.
    const std::vector<std::uint8_t> short_prefix(d.received.begin(), d.received.begin() + 40);
    for (const auto &received : {noise, short_prefix, std::vector<std::uint8_t>{}}) {
        const BitCount r = compare_bits(d.sent, received);
        EXPECT_FALSE(r.found);
        EXPECT_EQ(r.compared, 0u);
        // Without an alignment the whole stream of 200 * 8 bits counts as missing, and none of it
        // as errors.
        EXPECT_EQ(r.missing, 1600u);
    }
}

TEST(Stats, WilsonInterval) {
    struct Case {
        std::uint64_t k, n;
        double lo, hi;
    };
    // Reference values of the 95 % Wilson score interval.
    for (const Case c : {Case{50, 100, 0.4038, 0.5962}, Case{0, 100, 0.0, 0.0370},
                         Case{100, 100, 0.9630, 1.0}, Case{9, 10, 0.5958, 0.9821}}) {
        const Interval i = wilson95(c.k, c.n);
        EXPECT_NEAR(i.lo, c.lo, 5e-4) << c.k << "/" << c.n;
        EXPECT_NEAR(i.hi, c.hi, 5e-4) << c.k << "/" << c.n;
    }
    // No trials say nothing about the rate, so the interval is the full range instead of a
    // division by zero.
    const Interval none = wilson95(0, 0);
    EXPECT_EQ(none.lo, 0.0);
    EXPECT_EQ(none.hi, 1.0);
}

TEST(Stats, CrossingOfTheNinetyPercentLevel) {
    struct Case {
        const char *what;
        std::vector<CurvePoint> points;
        double expected;  // NaN: never reached
    };
    // Crossings are interpolated linearly: from 0.8 at 2 to 1.0 at 3, the level 0.9 lies at 2.5. A
    // curve already above the level at its first point gives that point, with no extrapolation
    // below it.
    const Case cases[] = {
        {"rising curve", {{0, 0.1}, {1, 0.5}, {2, 0.8}, {3, 1.0}, {4, 1.0}}, 2.5},
        {"a dip above the first crossing counts", {{0, 0.5}, {1, 0.95}, {2, 0.85}, {3, 0.95}}, 2.5},
        {"never reached", {{0, 0.1}, {1, 0.89}}, NAN},
        {"reached but lost again at the top", {{0, 0.95}, {1, 0.5}}, NAN},
        {"above the level from the first point", {{3, 0.92}, {4, 1.0}}, 3.0},
        {"exactly at the level", {{0, 0.5}, {1, 0.9}}, 1.0},
    };
    for (const Case &c : cases) {
        const double x = crossing_from_above(c.points, 0.9);
        // NaN differs from every number, itself included, so a near comparison would fail even
        // where NaN is the right answer.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(x)) << c.what;
        else
            EXPECT_NEAR(x, c.expected, 1e-9) << c.what;
    }
}

TEST(Stats, Percentile) {
    const std::vector<double> v{1, 2, 3, 4, 5};
    EXPECT_DOUBLE_EQ(percentile(v, 0.5), 3.0);
    // The rank is interpolated over n - 1 gaps: 0.9 * 4 = 3.6, which is 0.6 of the way from 4 to
    // 5.
    EXPECT_DOUBLE_EQ(percentile(v, 0.9), 4.6);
    EXPECT_DOUBLE_EQ(percentile(v, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(percentile(v, 1.0), 5.0);
    EXPECT_TRUE(std::isnan(percentile({}, 0.5)));
}

}  // namespace
}  // namespace chorus::bench
