// STUB: replaced by the dsp module.
#include "dsp/fft64.h"
void fft64(const cplx *, cplx *, const float *) {}
