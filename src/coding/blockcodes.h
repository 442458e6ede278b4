// The four 15-bit block code schemes selected by fectype.
#pragma once

#include <cstdint>

// The block code of an instance.
struct blockcode {
    int32_t fectype;    // scheme 0..3
    uint32_t wordbits;  // data bits per code word: 15, 11, 7 or 5
};

// Data bits per code word for each scheme.
uint32_t wordbitsfor(int32_t fectype);

uint32_t fecencode(const blockcode &code, uint32_t data);
// correction receives the positions inverted; scheme 0 leaves it untouched.
uint32_t fecdecode(const blockcode &code, uint32_t word, uint32_t &correction);

uint32_t parity(uint32_t value, int n);
uint32_t hamencode(uint32_t data);
uint32_t hamdecode(uint32_t word, uint32_t &correction);
uint32_t bchencode(uint32_t data);
uint32_t bchdecode(uint32_t word, uint32_t &correction);
uint32_t rmencode(uint32_t data);
uint32_t rmdecode(uint32_t word, uint32_t &correction);
