// 64-point forward FFT (radix-2, decimation in time), unscaled.
#pragma once

#include "dsp/cplx.h"

// out[k] = sum_n w[n] * in[n] * exp(-i*2*pi*n*k/64). win may be null
// (transmit form, w = 1). in and out must be distinct; in is left unchanged.
void fft64(const cplx *in, cplx *out, const float *win);
