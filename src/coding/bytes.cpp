// STUB: replaced by the coding module.
#include "coding/bytes.h"
uint32_t getbits(txcore &) { return 0; }
void putbits(rxcore &, uint32_t) {}
