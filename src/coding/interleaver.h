// The convolutional bit interleaver and its record.
#pragma once

#include <cstdint>

#include "dsp/tables.h"

constexpr int maxdepth = 16;                   // configuration limit
constexpr int ringsize = maxdepth * numtones;  // 240 words

struct interleaver {
    int32_t depth;  // words between the bits of one code word, 0 = off
    uint32_t ring[ringsize];
    uint32_t ringidx;
};

uint32_t interleave(interleaver &il, uint32_t word);
uint32_t deinterleave(interleaver &il, uint32_t word);
void ilvreset(interleaver &il);
