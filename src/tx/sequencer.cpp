// The transmit sequence: one handler per phase, each called once per hop.
#include "tx/sequencer.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "coding/blockcodes.h"
#include "coding/bytes.h"
#include "coding/interleaver.h"
#include "dsp/tables.h"
#include "iface/records.h"
#include "tx/synth.h"

namespace {

constexpr int32_t synccount = 2;   // reference symbols on all 15 tones
constexpr int32_t fillcount = 16;  // random fill symbols
constexpr int32_t tailcount = 3;   // silent symbols that end a transmission
constexpr uint32_t wordmask = 0x7fff;

// Bin of tune tone i: 15, 27, 39, 51.
constexpr int tunebin(int i) {
    return tonebin(tunetone(i));
}

// Counts the symbol just written; true when the phase has run out. A phase
// entered with a count of 0 therefore still lasts one symbol.
bool phaseover(txcore &tx) {
    return --tx.symcount <= 0;
}

void zerowords(txcore &tx) {
    tx.txwords[0] = 0;
    tx.txwords[1] = 0;
}

// Symbols needed to push every interleaved bit out of the ring: 15 * depth
// words, two per symbol, plus one.
int32_t flushcount(const interleaver &il) {
    return (il.depth * numtones + 1) / 2 + 1;
}

}  // namespace

void txreset(txcore &tx) {
    tx.txhandler = txtune;
    tx.symcount = static_cast<int32_t>(tx.tunelen);
    tx.txwin = txtunewin;
    for (int i = 0; i < numtune; ++i) tx.tunestate[i] = {tunetones.re[i], tunetones.im[i]};
}

void txtune(txcore &tx) {
    // All four tune bins are odd: negating every hop keeps the tones steady.
    for (int i = 0; i < numtune; ++i) {
        const cplx z{-tx.tunestate[i].re, -tx.tunestate[i].im};
        tx.txspec[tunebin(i)] = z;
        tx.tunestate[i] = z;
    }
    if (!phaseover(tx)) return;
    tx.txhandler = txpreamble;
    tx.symcount = static_cast<int32_t>(tx.prelen);
    tx.txwin = txdatawin;
}

void txpreamble(txcore &tx) {
    // Without the odd-bin negation each tone reverses phase every hop.
    for (int i = 0; i < numtune; ++i) tx.txspec[tunebin(i)] = tx.tunestate[i];
    if (!phaseover(tx)) return;
    tx.txhandler = txsync;
    tx.symcount = synccount;
    for (int t = 0; t < numtones; ++t) tx.toneref[t] = {syncsym.re[t], syncsym.im[t]};
    ilvreset(tx.interleaver);
}

void txsync(txcore &tx) {
    zerowords(tx);
    mapsymbol(tx, 0);
    if (!phaseover(tx)) return;
    tx.txhandler = txdata;
}

void txdata(txcore &tx) {
    for (uint32_t &word : tx.txwords) word = fecencode(tx.code, getbits(tx));
    mapsymbol(tx, 0);
    // Only word 1 decides: a word 0 that ran short while word 1 was filled
    // again means the host is still delivering.
    if (!tx.nodata) return;
    tx.txhandler = txflush;
    tx.symcount = flushcount(tx.interleaver);
}

void txflush(txcore &tx) {
    zerowords(tx);
    mapsymbol(tx, 0);
    if (!phaseover(tx)) return;
    tx.txhandler = txfill;
    tx.symcount = fillcount;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void txfill(txcore &tx) {
    for (uint32_t &word : tx.txwords) word = static_cast<uint32_t>(std::rand()) & wordmask;
    mapsymbol(tx, 1);
    if (!phaseover(tx)) return;
    tx.txhandler = txtail;
    tx.symcount = tailcount;
}

void txtail(txcore &tx) {
    if (!phaseover(tx)) return;
    txreset(tx);
    tx.txdone = 1;
}
