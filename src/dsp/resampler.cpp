// STUB: replaced by the dsp module.
#include "dsp/resampler.h"
void resamplerdesign(resampler &, float, float, float) {}
uint32_t resample(resampler &, const cplx *, cplx *) { return 0; }
