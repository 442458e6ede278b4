// STUB: replaced by the rx module.
#include "rx/tune.h"
void rxreset(rxcore &) {}
