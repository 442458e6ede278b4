// The two instance records: what the host registered with an instance, and
// the transmitter or receiver record behind it. Only the interface layer
// sees these; the phases reach the host through iface/hostsink.h.
#pragma once

#include "chorus.h"
#include "iface/records.h"

struct modstate {
    chorus_txread txread;
    void *user;
    struct txcore txcore;
    cplx txscratch[maxbufsize];  // modmodulate's resampler output
};

struct demodstate {
    chorus_rxstate rxstate;
    chorus_rxwrite rxwrite;
    void *user;
    chorus_reporter reporter;  // typed reports, null for none (the default)
    unsigned reportmask;       // CHORUS_REPORT_BIT of each kind asked for
    void *reportuser;
    struct rxcore rxcore;
};
