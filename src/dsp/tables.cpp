// STUB: replaced by the dsp module.
#include "dsp/tables.h"
float costab[fftsize], sintab[fftsize], rxtunewin[fftsize], txtunewin[fftsize], txdatawin[fftsize], rxdatawin[fftsize];
toneset<numtones> syncsym;
toneset<numtune> tunetones;
void maketables() {}
