// Analytic band-pass polyphase resampler between the host rate and the
// internal complex rate.
#pragma once

#include <cstdint>

#include "dsp/cplx.h"

// Pass band of both directions' resamplers, as fractions of the internal
// rate: it holds every tone (bins 12..54 of 64) and stops the images.
constexpr double passlo = 0.1;
constexpr double passhi = 0.9;
constexpr int rsphases = 64;  // polyphase branches
constexpr int rstaps = 64;    // taps per branch
constexpr int rsblock = 32;   // input pairs consumed per resample call
constexpr int rshistlen = rstaps + rsblock;

struct resampler {
    float rebank[rsphases * rstaps];  // real band-pass, phase-major
    float imbank[rsphases * rstaps];  // quadrature band-pass, phase-major
    float rehist[rshistlen];          // first members of the last 96 inputs
    float imhist[rshistlen];          // second members
    float rsphase;                    // position of the next output, inputs
    float rsstep;                     // input samples per output sample
};

// ratio = output rate / input rate; lo, hi = band edges in cycles per input
// sample. Resets rsphase, keeps the histories.
void resamplerdesign(resampler &rs, float ratio, float lo, float hi);

// Consumes exactly 32 input pairs; writes the outputs to out (room for
// ceil(32 / rsstep) pairs) and returns their number.
uint32_t resample(resampler &rs, const cplx *in, cplx *out);
