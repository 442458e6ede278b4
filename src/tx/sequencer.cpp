// STUB: replaced by the tx module.
#include "tx/sequencer.h"
void txreset(txcore &) {}
