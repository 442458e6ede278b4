// Byte framing between the host's bytes and the data words, LSB first.
#pragma once

#include <cstdint>

struct txcore;
struct rxcore;

// Next wordbits data bits from the host's txread; sets nodata.
uint32_t getbits(txcore &tx);
// Appends the low wordbits bits; hands each completed byte to rxwrite.
void putbits(rxcore &rx, uint32_t data);
