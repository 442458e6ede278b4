// STUB: replaced by the rx module.
#include "rx/frontend.h"
void rxinput(demodstate &, const int16_t *, int) {}
