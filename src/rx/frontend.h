// Receive front end: input stage, frame step, mixer and tone extraction.
#pragma once

#include <cstdint>

#include "dsp/cplx.h"

struct rxcore;

// Internal samples per frame: half a symbol, so two frames per symbol.
constexpr int framehop = 16;
// Frames kept in tonehist: the newest, one hop older, one symbol older, and
// one more so that a slot is never overwritten while it is still compared.
constexpr int histframes = 4;

// The work behind demoddemodulate, once the instance has a receive handler:
// consumes all numsamp host samples; a block that does not complete 32
// samples waits in inbuf for the next call. Counts them in samplesin.
void rxinput(rxcore &rx, const int16_t *samples, int numsamp);
// One frame: shifts the hop of framehop internal samples into anabuf, mixes
// it, transforms, derotates the 15 tone bins into tonehist[frameidx] and runs
// the receive handler once.
void rxframe(rxcore &rx, const cplx *hop);
// Rotates framehop samples in place by the running mixer phase, which
// advances by afcfreq before each sample.
void rxmix(rxcore &rx, cplx *samples);
