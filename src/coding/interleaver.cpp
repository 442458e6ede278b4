// STUB: replaced by the coding module.
#include "coding/interleaver.h"
uint32_t interleave(interleaver &, uint32_t w) { return w; }
uint32_t deinterleave(interleaver &, uint32_t w) { return w; }
void ilvreset(interleaver &) {}
