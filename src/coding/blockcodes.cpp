// STUB: replaced by the coding module.
#include "coding/blockcodes.h"
uint32_t wordbitsfor(int32_t) { return 15; }
uint32_t fecencode(const interleaver &, uint32_t d) { return d; }
uint32_t fecdecode(const interleaver &, uint32_t w, uint32_t &) { return w; }
