// Differential QPSK symbol mapping and multicarrier synthesis of one hop.
#pragma once

#include "dsp/cplx.h"

struct txcore;

// Writes the 15 data-tone bins of txspec from txwords (flag 0: interleaved
// first; flag 1: fill, no interleaving, steps offset by pi/4).
void mapsymbol(txcore &tx, int flag);
// Runs the current handler once and synthesises one hop into out (room for
// bufsize pairs); returns the number of host-rate pairs written.
int synthhop(txcore &tx, cplx *out);
