// What the transmit and receive phases hand to the host. The phases know
// nothing of the host's callbacks: these functions, implemented by the
// interface layer, look them up in the instance that owns the record.
#pragma once

#include <cstdint>

#include "dsp/cplx.h"
#include "dsp/tables.h"

struct txcore;
struct rxcore;

// One byte for the transmitter, or false when the host has none.
bool hostread(txcore &tx, uint32_t &byte);
// One decoded byte to the host.
void hostwrite(rxcore &rx, uint32_t byte);
// Carrier state 0 (reset) or 1 (tune tones found, preamble lock).
void hostcarrier(rxcore &rx, int state);

// How to read a signal-to-noise figure.
enum class snrkind : int32_t {
    measured,  // db holds the figure
    nonoise,   // no measurable noise: above any figure
    nopower,   // no power at all: no figure
};
struct snrfigure {
    snrkind kind;
    double db;
};

// The figures of the receiver's report lines, raised right after the line.
// Offsets are the correction the receiver applies, in Hz.
struct tunereport {
    double offsethz[numtune];
    snrfigure snr[numtune];
};
struct lockreport {
    double offsethz;
    int32_t sync;     // samples skipped to reach the symbol timing
    int32_t halfsym;  // 1 at-symbol, 0 inter-symbol
};
struct lostreport {
    double offsethz;
    int32_t fecpertone[numtones];
    int32_t fectotal;
    int32_t words;
    snrfigure snr[numtones];
};

void reporttune(rxcore &rx, const tunereport &r);
void reportlock(rxcore &rx, const lockreport &r);
void reportlost(rxcore &rx, const lostreport &r);
void reporttimeout(rxcore &rx);
// Symbol events the host asks for: the bits of rx.symbolevents.
constexpr int32_t phasorevents = 1;  // each data symbol's differential phasors
constexpr int32_t toneevents = 2;    // each data symbol's tone values
constexpr int32_t wordevents = 4;    // each data symbol's decoded code words

// One data symbol's differential phasors, numbered by rx.symbolindex. Only
// called while rx.symbolevents holds phasorevents.
void reportsymbol(rxcore &rx, const float (&re)[numtones], const float (&im)[numtones]);
// The tone values of the data symbol numbered by rx.symbolindex, or with
// reference set those that data symbol 0 is compared with. Only called
// while rx.symbolevents holds toneevents.
void reporttones(rxcore &rx, const cplx *tones, bool reference);
// The corrections in the two code words decoded at the data symbol before
// rx.symbolindex, and whether it counted towards the link figures. Only
// called while rx.symbolevents holds wordevents.
void reportwords(rxcore &rx, const uint32_t (&corrected)[2], bool counted);
