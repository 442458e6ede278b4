// STUB: replaced by the tx module.
#include "tx/synth.h"
int synthhop(txcore &, cplx *) { return 0; }
