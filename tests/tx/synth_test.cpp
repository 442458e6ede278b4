// mapsymbol against the DQPSK step table, rotation by rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "coding/interleaver.h"
#include "dsp/tables.h"
#include "iface/records.h"
#include "tx/synth.h"

namespace {

constexpr double pi = std::numbers::pi;

// Phase step of each bit pair (bit of word 0, bit of word 1), quarter turns.
constexpr double stepquarters[2][2] = {{2.0, 3.0}, {1.0, 0.0}};

TEST(Synth, MapsymbolRotatesEachToneByItsGrayStep) {
    for (const int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        txcore tx{};
        // Flag 0 passes the words through the interleaver, which at depth 0
        // returns them as they are; flag 1 must not touch a running one.
        tx.interleaver.depth = flag ? 3 : 0;
        ilvreset(tx.interleaver);
        interleave(tx.interleaver, 0x7fff);
        const interleaver ilv = tx.interleaver;
        cplx before[numtones];
        for (int t = 0; t < numtones; ++t) {
            before[t] = {0.125f * std::cos(0.4f * float(t)), 0.125f * std::sin(0.4f * float(t))};
            tx.toneref[t] = before[t];
        }
        // Tone t carries the bit pair t mod 4: every step on odd and even bins.
        const uint32_t w0 = 0x4c4c, w1 = 0x2a2a;
        tx.txwords[0] = w0;
        tx.txwords[1] = w1;
        mapsymbol(tx, flag);
        EXPECT_EQ(tx.txwords[0], w0);
        EXPECT_EQ(tx.txwords[1], w1);
        EXPECT_EQ(tx.interleaver.ringidx, ilv.ringidx);
        EXPECT_EQ(0, std::memcmp(tx.interleaver.ring, ilv.ring, sizeof ilv.ring));
        for (int k = 0; k < fftsize; ++k) {
            const bool tone = k >= firsttonebin && (k - firsttonebin) % tonespacing == 0 &&
                              (k - firsttonebin) / tonespacing < numtones;
            if (!tone) {
                EXPECT_EQ(tx.txspec[k].re, 0.0f) << k;
                EXPECT_EQ(tx.txspec[k].im, 0.0f) << k;
                continue;
            }
            const int t = (k - firsttonebin) / tonespacing;
            const double theta =
                stepquarters[(w0 >> t) & 1][(w1 >> t) & 1] * pi / 2 + (flag ? pi / 4 : 0.0);
            std::complex<double> z =
                std::complex<double>(before[t].re, before[t].im) * std::polar(1.0, theta);
            // Odd bins are negated so that a zero step continues the tone.
            if (k & 1) z = -z;
            EXPECT_NEAR(tx.txspec[k].re, z.real(), 3e-8) << k;
            EXPECT_NEAR(tx.txspec[k].im, z.imag(), 3e-8) << k;
            EXPECT_EQ(tx.toneref[t].re, tx.txspec[k].re);
            EXPECT_EQ(tx.toneref[t].im, tx.txspec[k].im);
        }
    }
}

}  // namespace
