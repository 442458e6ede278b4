#include "rx/frontend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft64.h"
#include "dsp/resampler.h"
#include "dsp/tables.h"
#include "iface/records.h"
#include "rx/rxmath.h"

static_assert(sizeof(rxcore::hopbuf) == framehop * sizeof(cplx));
static_assert(sizeof(rxcore::tonehist) == histframes * numtones * sizeof(cplx));

namespace {

// A 16-bit sample in full-scale units: -32768 becomes -1.0 exactly.
constexpr float samplescale = 0x1p-15f;
constexpr int keptsamples = fftsize - framehop;

// Hands one resampler run to hop collection. Samples still to be skipped are
// dropped first; a hop collected in part survives the skip, so skipping only
// moves the frame boundary.
void collect(rxcore &rx) {
    for (uint32_t j = 0; j < rx.rsoutcount; ++j) {
        if (rx.skipcount > 0) {
            --rx.skipcount;
            continue;
        }
        rx.hopbuf[rx.hopcount] = rx.rsout[j];
        if (++rx.hopcount < framehop) continue;
        rxframe(rx, rx.hopbuf);
        rx.hopcount = 0;
    }
}

// The tone bins multiplied by exp(-j*2*pi*b*derotidx/64): a steady tone on
// its bin gives the same value in every frame although the analysis block
// moves by 16 samples from frame to frame.
void extracttones(rxcore &rx) {
    cplx *out = rx.tonehist[rx.frameidx];
    for (int t = 0; t < numtones; ++t) {
        const int b = tonebin(t);
        const int m = (b * rx.derotidx) % fftsize;
        const cplx x = rx.spectrum[b];
        const float u = costab[m], v = sintab[m];
        out[t].re = x.re * u + x.im * v;
        out[t].im = x.im * u - x.re * v;
    }
}

}  // namespace

// Fills inbuf in runs rather than sample by sample: the conversion loop has
// no branch and vectorises, which at 48000 Hz (18 host samples per internal
// sample) is a sizeable part of the receive time.
void rxinput(rxcore &rx, const int16_t *samples, int numsamp) {
    while (numsamp > 0) {
        const int take = std::min(rsblock - rx.incount, numsamp);
        cplx *to = rx.inbuf + rx.incount;
        for (int j = 0; j < take; ++j) {
            const float x = static_cast<float>(samples[j]) * samplescale;
            to[j] = {x, x};
        }
        samples += take;
        numsamp -= take;
        rx.incount += take;
        rx.samplesin += static_cast<uint64_t>(take);
        if (rx.incount < rsblock) return;
        rx.incount = 0;
        rx.rsoutcount = resample(rx.resampler, rx.inbuf, rx.rsout);
        collect(rx);
    }
}

void rxframe(rxcore &rx, const cplx *hop) {
    std::memmove(rx.anabuf, rx.anabuf + framehop, keptsamples * sizeof(cplx));
    std::memcpy(rx.anabuf + keptsamples, hop, framehop * sizeof(cplx));
    rxmix(rx, rx.anabuf + keptsamples);
    fft64(rx.anabuf, rx.spectrum, rx.rxwin);
    rx.derotidx = (rx.derotidx + framehop) % fftsize;
    extracttones(rx);
    rx.rxhandler(rx);
    rx.frameidx = (rx.frameidx + 1) % histframes;
}

// The phase advances in float and is wrapped with the double constants, so
// the stored phase is exactly reproducible; the rotation itself is done in
// double from cos and sin of that float phase and rounded once per member.
void rxmix(rxcore &rx, cplx *samples) {
    float phase = rx.afcphase;
    const float freq = rx.afcfreq;
    for (int i = 0; i < framehop; ++i) {
        float p = phase + freq;
        if (p > rxmath::pi) p = static_cast<float>(p - rxmath::twopi);
        if (p < -rxmath::pi) p = static_cast<float>(p + rxmath::twopi);
        phase = p;
        const double c = std::cos(static_cast<double>(p));
        const double sn = std::sin(static_cast<double>(p));
        const double re = samples[i].re, im = samples[i].im;
        samples[i].re = static_cast<float>(re * c - im * sn);
        samples[i].im = static_cast<float>(re * sn + im * c);
    }
    rx.afcphase = phase;
}
