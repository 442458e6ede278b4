// The computed tables: shapes and relations the transmitter and receiver rely
// on, and that concurrent first use still sees complete tables.
// labels: thread
#include "dsp/tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <latch>
#include <numbers>
#include <thread>
#include <vector>

namespace {

// Every table as raw bytes, so that a comparison is bit for bit.
std::vector<unsigned char> snapshot() {
    std::vector<unsigned char> all;
    auto add = [&all](const void *p, std::size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        all.insert(all.end(), b, b + n);
    };
    add(costab, sizeof costab);
    add(sintab, sizeof sintab);
    add(rxtunewin, sizeof rxtunewin);
    add(txtunewin, sizeof txtunewin);
    add(txdatawin, sizeof txdatawin);
    add(rxdatawin, sizeof rxdatawin);
    add(&syncsym, sizeof syncsym);
    add(&tunetones, sizeof tunetones);
    return all;
}

std::complex<double> at(const toneset<numtones> &s, int k) {
    return {s.re[k], s.im[k]};
}
std::complex<double> at(const toneset<numtune> &s, int k) {
    return {s.re[k], s.im[k]};
}

// Runs first in its own process under CTest: two threads race to build the
// tables, and each must find them complete the moment maketables returns.
TEST(Tables, ConcurrentFirstBuildIsComplete) {
    std::latch start(2);
    std::array<std::vector<unsigned char>, 2> seen;
    auto worker = [&](int id) {
        start.arrive_and_wait();
        maketables();
        seen[static_cast<std::size_t>(id)] = snapshot();
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    const auto now = snapshot();
    EXPECT_EQ(seen[0], now);
    EXPECT_EQ(seen[1], now);
    EXPECT_EQ(costab[0], 1.0f);  // not the zero-filled state
    maketables();
    EXPECT_EQ(snapshot(), now);
}

TEST(Tables, TwiddlesCoverOneTurn) {
    maketables();
    EXPECT_EQ(costab[0], 1.0f);
    EXPECT_EQ(sintab[16], 1.0f);
    EXPECT_EQ(costab[32], -1.0f);
    for (int i = 0; i < fftsize; ++i) {
        SCOPED_TRACE(i);
        // cos leads sin by a quarter turn (the zeros may differ by 1e-16), and
        // each entry is the float nearest the angle 2*pi*i/64.
        EXPECT_NEAR(costab[i], sintab[(i + 16) % fftsize], 1e-15);
        EXPECT_NEAR(costab[i], std::cos(2 * std::numbers::pi * i / 64), 6e-8);
        EXPECT_NEAR(sintab[i], std::sin(2 * std::numbers::pi * i / 64), 6e-8);
    }
}

struct windowcase {
    const char *name;
    const float *win;
    float peak;          // the largest value, at n = 31 and 32, is just below it
    float endlo, endhi;  // range of the end values n = 0 and 63
};

TEST(Tables, WindowsAreSymmetricWithTheirPeaksAndEnds) {
    maketables();
    const windowcase cases[] = {
        {"rxtunewin", rxtunewin, 1.0f, -0.01f, -0.001f},  // dips below zero
        {"txtunewin", txtunewin, 5.0f / 6, 0.0f, 0.001f},
        {"txdatawin", txdatawin, 1.0f, 0.0f, 0.001f},
        {"rxdatawin", rxdatawin, 10.0f / 17, 0.0f, 0.001f},
    };
    for (const windowcase &c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 0; n < fftsize; ++n) EXPECT_EQ(c.win[n], c.win[63 - n]) << "n = " << n;
        EXPECT_LT(c.win[31], c.peak);
        EXPECT_GT(c.win[31], c.peak * 0.98f);
        for (int n = 0; n < 31; ++n) EXPECT_LT(c.win[n], c.win[31]) << "n = " << n;
        EXPECT_GE(c.win[0], c.endlo);
        EXPECT_LE(c.win[0], c.endhi);
    }
}

TEST(Tables, WindowRelations) {
    maketables();
    for (int n = 0; n < 32; ++n)
        EXPECT_NEAR(txtunewin[n] + txtunewin[n + 32], 5.0 / 6, 1e-7) << "n = " << n;
    for (int n = 0; n < fftsize; ++n)
        EXPECT_NEAR(rxdatawin[n], txdatawin[n] * 10.0 / 17, 6e-8) << "n = " << n;
}

TEST(Tables, ReferenceTonesShareOneQuadraticPhase) {
    maketables();
    const double step = 8 * std::numbers::pi / 15;
    EXPECT_NEAR(std::abs(at(syncsym, 0) - std::polar(0.125, step)), 0.0, 1e-8);
    for (int k = 0; k < numtones; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(std::abs(at(syncsym, k)), 0.125, 1e-7);
        // Phases advance by (2k + 3) * 8pi/15 from tone to tone.
        if (k + 1 < numtones) {
            const auto rot = at(syncsym, k + 1) / at(syncsym, k);
            EXPECT_NEAR(std::abs(rot - std::polar(1.0, (2 * k + 3) * step)), 0.0, 3e-6);
        }
    }
    for (int m = 0; m < numtune; ++m) {
        SCOPED_TRACE(m);
        EXPECT_NEAR(std::abs(at(tunetones, m)), 0.25, 1e-7);
        // Same phase as the sync value of the tone it sits on, twice as loud.
        const auto sync = at(syncsym, tunetone(m));
        EXPECT_NEAR(std::abs(at(tunetones, m) - 2.0 * sync), 0.0, 1e-7);
    }
}

}  // namespace
