// Receive front end: input stage, frame step, mixer and tone extraction.
#pragma once

#include <cstdint>

#include "dsp/cplx.h"

struct demodstate;
struct rxcore;

// The work behind demoddemodulate, once the instance has a receive handler.
void rxinput(demodstate &s, const int16_t *samples, int numsamp);
void rxframe(rxcore &rx, const cplx *hop);
void rxmix(rxcore &rx, cplx *samples);
