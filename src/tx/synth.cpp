// Differential QPSK mapping of the data tones and synthesis of one hop.
#include "tx/synth.h"

#include <cstdint>

#include "coding/interleaver.h"
#include "dsp/fft64.h"
#include "dsp/resampler.h"
#include "dsp/tables.h"
#include "iface/records.h"

namespace {

// cos and sin of a phase step of g quarter turns (entries 0..3), and of g
// quarter turns plus an eighth for the fill symbols (entries 4..7). Exact
// values: where a rotation through float cos/sin would multiply by about
// 4e-8 these multiply by 0, a difference far below the float resolution of
// the 0.125 references, and it spares 30 trig calls per hop.
struct phasestep {
    float c;
    float s;
};
constexpr float halfroot2 = static_cast<float>(0.70710678118654752440);
constexpr phasestep steps[8] = {
    {1.0f, 0.0f},
    {0.0f, 1.0f},
    {-1.0f, 0.0f},
    {0.0f, -1.0f},
    {halfroot2, halfroot2},
    {-halfroot2, halfroot2},
    {-halfroot2, -halfroot2},
    {halfroot2, -halfroot2},
};

// Gray map from the two bits d = 2*b0 + b1 to the step in quarter turns, so
// that neighbouring steps differ in one bit: d = 0, 1, 2, 3 give g = 2, 3, 1, 0.
constexpr uint32_t graystep(uint32_t d) {
    return ((d ^ 4u) >> 1) ^ d;
}
static_assert(graystep(0) == 2 && graystep(1) == 3 && graystep(2) == 1 && graystep(3) == 0);

}  // namespace

void mapsymbol(txcore &tx, int flag) {
    if (flag == 0) {
        tx.txwords[0] = interleave(tx.interleaver, tx.txwords[0]);
        tx.txwords[1] = interleave(tx.interleaver, tx.txwords[1]);
    }
    const uint32_t w0 = tx.txwords[0];
    const uint32_t w1 = tx.txwords[1];
    const uint32_t offset = flag ? 4u : 0u;
    for (int t = 0; t < numtones; ++t) {
        const uint32_t d = ((w0 >> t) & 1u) * 2u + ((w1 >> t) & 1u);
        const phasestep &st = steps[graystep(d) + offset];
        const cplx ref = tx.toneref[t];
        cplx z{ref.re * st.c - ref.im * st.s, ref.re * st.s + ref.im * st.c};
        // A tone on an odd bin advances by an odd multiple of pi per hop of
        // 32 samples; negating it cancels that, so a step of 0 continues the
        // tone's phase exactly.
        if (tonebin(t) & 1) z = {-z.re, -z.im};
        tx.txspec[tonebin(t)] = z;
        tx.toneref[t] = z;
    }
}

int synthhop(txcore &tx, cplx *out) {
    for (cplx &bin : tx.txspec) bin = {0.0f, 0.0f};
    tx.txhandler(tx);
    cplx x[fftsize];
    fft64(tx.txspec, x, nullptr);
    // The handler may have switched windows; this hop is already shaped by
    // the new one.
    const float *w = tx.txwin;
    cplx *ola = tx.olablock;
    for (int i = 0; i < rsblock; ++i) {
        ola[i].re = ola[i + rsblock].re + w[i] * x[i].re;
        ola[i].im = ola[i + rsblock].im + w[i] * x[i].im;
    }
    for (int i = rsblock; i < fftsize; ++i) {
        ola[i].re = w[i] * x[i].re;
        ola[i].im = w[i] * x[i].im;
    }
    return static_cast<int>(resample(tx.resampler, ola, out));
}
