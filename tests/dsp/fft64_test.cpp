// fft64 against a direct DFT, and the properties its two callers depend on.
#include "dsp/fft64.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>

#include "dsp/tables.h"

namespace {

using block = std::array<cplx, fftsize>;

// The window arrays used as test inputs are globals from dsp/tables.h, so the fixture calls
// maketables before each test body instead of relying on another test having run first.
class Fft64 : public ::testing::Test {
protected:
    void SetUp() override { maketables(); }
};

// A given seed repeats the same block, so a failure can be reproduced from the seed in its
// message. Braced initialisation evaluates left to right, which fixes re as the first draw and im
// as the second.
block randomblock(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    block b;
    for (cplx &c : b) c = cplx{u(gen), u(gen)};
    return b;
}

// out[k] = sum_n w[n] in[n] exp(-i 2 pi n k / 64), in double.
std::array<std::complex<double>, fftsize> directdft(const block &in, const float *win) {
    std::array<std::complex<double>, fftsize> out{};
    for (int k = 0; k < fftsize; ++k)
        for (int n = 0; n < fftsize; ++n) {
            // A null window weighs each sample by 1, matching the unwindowed form of fft64.
            const double w = win ? win[n] : 1.0;
            out[static_cast<std::size_t>(k)] +=
                w *
                std::complex<double>(in[static_cast<std::size_t>(n)].re,
                                     in[static_cast<std::size_t>(n)].im) *
                std::polar(1.0, -2 * std::numbers::pi * n * k / 64);
        }
    return out;
}

// A negative count turns clockwise and aliases to bin 64 + cycles, so -5 lands in bin 59. At 32
// the samples alternate between +1 and -1, and both directions coincide.
block tone(int cycles) {
    block b;
    for (int n = 0; n < fftsize; ++n) {
        const double a = 2 * std::numbers::pi * cycles * n / 64;
        b[static_cast<std::size_t>(n)] =
            cplx{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    return b;
}

// Compares bit patterns, so even +0 and -0 differ. The parameters are references to std::array, so
// sizeof covers all 64 samples, not a pointer.
bool sameblock(const block &a, const block &b) {
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

TEST_F(Fft64, MatchesDirectDftInBothForms) {
    const float *windows[] = {nullptr, rxtunewin, rxdatawin, txdatawin};
    for (unsigned seed = 1; seed <= 4; ++seed)
        for (const float *win : windows) {
            const block in = randomblock(seed);
            block out;
            fft64(in.data(), out.data(), win);
            const auto ref = directdft(in, win);
            for (int k = 0; k < fftsize; ++k) {
                const std::complex<double> got(out[static_cast<std::size_t>(k)].re,
                                               out[static_cast<std::size_t>(k)].im);
                // Inputs up to 1 in size: bins up to about 8, float error ~1e-6.
                EXPECT_LT(std::abs(got - ref[static_cast<std::size_t>(k)]), 1e-5)
                    << "seed " << seed << " window " << (win != nullptr) << " bin " << k;
            }
        }
}

TEST_F(Fft64, OnBinToneLandsInOneBin) {
    struct tonecase {
        int cycles;  // turns per 64 samples; negative turns the other way
        int bin;
    };
    const tonecase cases[] = {{0, 0}, {5, 5}, {-5, 59}, {1, 1}, {32, 32}, {27, 27}, {-1, 63}};
    for (const tonecase &c : cases) {
        SCOPED_TRACE(c.cycles);
        const block in = tone(c.cycles);
        block out;
        fft64(in.data(), out.data(), nullptr);
        for (int k = 0; k < fftsize; ++k) {
            const cplx v = out[static_cast<std::size_t>(k)];
            // The transform is unscaled: for 5 cycles, each of the 64 terms at bin 5 is 1 and they
            // add up to 64, while at any other bin they cancel over whole turns.
            const float expect = k == c.bin ? 64.0f : 0.0f;
            // Near 64 adjacent floats are about 4e-6 to 8e-6 apart, so this tolerance leaves room
            // for only a few rounding steps.
            EXPECT_NEAR(v.re, expect, 2e-5) << "bin " << k;
            EXPECT_NEAR(v.im, 0.0f, 2e-5) << "bin " << k;
        }
    }
}

TEST_F(Fft64, WindowIsAppliedAndInputLeftAlone) {
    const block in = randomblock(7);
    const block copy = in;
    std::array<float, fftsize> zeros{};
    std::array<float, fftsize> ones;
    ones.fill(1.0f);

    block plain, withones, withzeros;
    fft64(in.data(), plain.data(), nullptr);
    fft64(in.data(), withones.data(), ones.data());
    fft64(in.data(), withzeros.data(), zeros.data());

    EXPECT_TRUE(sameblock(in, copy));
    // Multiplying by 1.0f is exact, so bit equality holds only while both forms do the same
    // arithmetic in the same order.
    EXPECT_TRUE(sameblock(plain, withones));
    for (const cplx &c : withzeros) {
        // A negative sample times zero gives -0, which this numeric comparison accepts and
        // sameblock would reject.
        EXPECT_EQ(c.re, 0.0f);
        EXPECT_EQ(c.im, 0.0f);
    }
}

}  // namespace
