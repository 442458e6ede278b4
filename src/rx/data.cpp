#include "rx/data.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "coding/blockcodes.h"
#include "coding/bytes.h"
#include "coding/interleaver.h"
#include "dsp/tables.h"
#include "iface/hostsink.h"
#include "iface/logmsg.h"
#include "iface/records.h"
#include "rx/frontend.h"
#include "rx/rxmath.h"
#include "rx/tune.h"

namespace {

using namespace rxmath;

constexpr double quarterpi = pi / 4.0;
constexpr double halfpi = pi / 2.0;
constexpr double invtwopi = 1.0 / twopi;
// (pi/4)^2: the largest squared phase error, added to refsum per good symbol.
constexpr double maxerrpow = pi * pi / 16;
static_assert(maxerrpow == 0.6168502750680849);
// A tone is good while its smoothed squared error stays below 0.3 x pi^2/16.
constexpr double goodtone = 0.3 * maxerrpow;
static_assert(goodtone == 0.18505508252042546);
// Squared errors are averaged over about 16 symbols.
constexpr double errweight = 1.0 / 16;
constexpr int goodvote = 7;   // good tones of 15 for a good symbol
constexpr int holdstart = 6;  // symbols of carrier hold at lock
constexpr int holdmax = 12;
constexpr int settlesymbols = 16;  // errpow is first updated on the 16th symbol
// afcfreq gain per good symbol: the mean of the 13 middle errors (1/13 as a
// float) over 1024. A residual of d rad/sample turns every error by -32 d, so
// each good symbol removes 1/32 of it.
constexpr double middlemean = static_cast<float>(1.0 / 13);
static_assert(middlemean == 0.07692307978868484);
constexpr double loopgain = 0x1p-10;
constexpr int listlen = 256;  // 15 items, counts of up to 11 digits each

struct symbol {
    uint32_t words[2];
    uint32_t corrections[2];
    float errors[numtones];
};

// One tone's DQPSK step: the angle of z (previous minus current phase)
// quantised to the nearest multiple of pi/2 and Gray decoded. The error is
// taken from the quadrant before it wraps, so that a psi rounding up to
// 2pi gives an error of -pi/4 and not one of nearly 2pi.
void demaptone(symbol &sym, int t, const cplx &previous, const cplx &current) {
    const dcplx z = phasecmp(previous, current);
    double psi = std::atan2(z.im, z.re) + quarterpi;
    if (psi < 0.0) psi += twopi;
    const auto quadrant = static_cast<int>(psi * 4.0 * invtwopi);
    sym.errors[t] = static_cast<float>(psi - (quadrant + 0.5) * halfpi);
    // Digital silence carries no phase: it counts as the worst possible
    // error, so the symbols degrade and the carrier is lost, instead of
    // decoding an endless run of 1 bits.
    if (z.re == 0.0 && z.im == 0.0) sym.errors[t] = static_cast<float>(-quarterpi);
    const uint32_t s = static_cast<uint32_t>(quadrant & 3) ^ 2u;
    const uint32_t d = s ^ (s >> 1);
    sym.words[0] |= ((d >> 1) & 1u) << t;
    sym.words[1] |= (d & 1u) << t;
}

void decode(rxcore &rx, symbol &sym) {
    for (int w = 0; w < 2; ++w) {
        const uint32_t word = deinterleave(rx.interleaver, sym.words[w]);
        putbits(rx, fecdecode(rx.code, word, sym.corrections[w]));
    }
}

bool goodsymbol(const rxcore &rx) {
    int good = 0;
    for (int t = 0; t < numtones; ++t) good += rx.errpow[t] < goodtone ? 1 : 0;
    return good >= goodvote;
}

// The most symbols of hold a run of good symbols earns: the receiver's own
// limit, or the longer one the host asked for.
int32_t holdlimit(const rxcore &rx) {
    return rx.holdsymbols > holdmax ? rx.holdsymbols : holdmax;
}

void countgood(rxcore &rx, const symbol &sym) {
    for (uint32_t correction : sym.corrections) {
        for (int b = 0; b < numtones; ++b)
            rx.fecerrs[b] += static_cast<int32_t>((correction >> b) & 1u);
        ++rx.wordcount;
    }
    for (int t = 0; t < numtones; ++t) {
        const double e = sym.errors[t];
        rx.noisesum[t] = static_cast<float>(rx.noisesum[t] + e * e);
    }
    rx.refsum = static_cast<float>(rx.refsum + maxerrpow);
    const double drift = trimmedsum(sym.errors, numtones) * middlemean * loopgain;
    rx.afcfreq = static_cast<float>(rx.afcfreq + drift);
    if (rx.lockcount < holdlimit(rx)) ++rx.lockcount;
}

// S/N of one data tone over the good symbols. A tone without any phase
// error has noisesum 0 and no finite ratio: no measurable noise.
snrfigure tonefigure(double refsum, float noisesum) {
    if (noisesum > 0.0f) return {snrkind::measured, 10.0 * std::log10(2.0 * refsum / noisesum)};
    return {snrkind::nonoise, 0.0};
}

// One S/N item, "%2.0f "; no measurable noise is shown as ">99 ", far above
// any measured figure and as wide as the three-digit figures, not "inf".
void appendsnr(char *text, std::size_t &used, const snrfigure &f) {
    if (used >= listlen) return;
    char *at = text + used;
    const std::size_t room = listlen - used;
    int n;
    if (f.kind == snrkind::measured)
        n = std::snprintf(at, room, "%2.0f ", f.db);
    else
        n = std::snprintf(at, room, ">99 ");
    if (n > 0) used += static_cast<std::size_t>(n);
}

void reportlink(rxcore &rx) {
    lostreport report{};
    report.offsethz = tohz(rx.afcfreq, rx.fsint);
    logmsg(1, "Carrier lost at: %+.2fHz\n", report.offsethz);
    char fec[listlen] = "";
    std::size_t used = 0;
    int total = 0;
    for (int b = 0; b < numtones; ++b) {
        total += rx.fecerrs[b];
        report.fecpertone[b] = rx.fecerrs[b];
        if (used >= sizeof fec) continue;
        const int n = std::snprintf(fec + used, sizeof fec - used, "%02d ", rx.fecerrs[b]);
        if (n > 0) used += static_cast<std::size_t>(n);
    }
    report.fectotal = total;
    report.words = rx.wordcount;
    logmsg(1, "FEC errors: %s: %03d / %03d\n", fec, total, rx.wordcount);
    char snr[listlen] = "";
    used = 0;
    for (int t = 0; t < numtones; ++t) {
        report.snr[t] = tonefigure(rx.refsum, rx.noisesum[t]);
        appendsnr(snr, used, report.snr[t]);
    }
    logmsg(1, "S/N ratio:  %s dB\n", snr);
    reportlost(rx, report);
}

// The phasors demaptone decides on, for a host that decides for itself.
void reportphasors(rxcore &rx, const cplx *previous, const cplx *current) {
    float re[numtones], im[numtones];
    for (int t = 0; t < numtones; ++t) {
        const dcplx z = phasecmp(previous[t], current[t]);
        re[t] = static_cast<float>(z.re);
        im[t] = static_cast<float>(z.im);
    }
    reportsymbol(rx, re, im);
}

// What the host asked to see of this symbol, in the documented order: the
// tone values (before data symbol 0 those it is compared with), then the
// phasors.
void reportsymbolevents(rxcore &rx, const cplx *previous, const cplx *current) {
    if ((rx.symbolevents & toneevents) != 0) {
        if (rx.symbolindex == 0) reporttones(rx, previous, true);
        reporttones(rx, current, false);
    }
    if ((rx.symbolevents & phasorevents) != 0) reportphasors(rx, previous, current);
}

}  // namespace

void datastart(rxcore &rx) {
    rx.rxhandler = datadetect;
    // A hold asked for by the host covers a lock taken inside a fade too.
    rx.lockcount = rx.holdsymbols > holdstart ? rx.holdsymbols : holdstart;
    rx.settlecount = settlesymbols;
    rx.wordcount = 0;
    rx.symbolindex = 0;
    ilvreset(rx.interleaver);
    for (int t = 0; t < numtones; ++t) {
        rx.errpow[t] = 0.0f;
        rx.noisesum[t] = 0.0f;
        rx.fecerrs[t] = 0;
    }
    rx.refsum = 0.0f;
}

void datadetect(rxcore &rx) {
    rx.halfsym ^= 1;
    if (rx.halfsym == 0) return;
    symbol sym{};
    if (rx.settlecount > 0) --rx.settlecount;
    const cplx *current = rx.tonehist[rx.frameidx];
    const cplx *previous = rx.tonehist[(rx.frameidx + histframes - 2) % histframes];
    for (int t = 0; t < numtones; ++t) {
        demaptone(sym, t, previous[t], current[t]);
        if (rx.settlecount == 0) {
            const double e = sym.errors[t];
            rx.errpow[t] = static_cast<float>(onepole(rx.errpow[t], e * e, errweight));
        }
    }
    if (rx.symbolevents != 0) reportsymbolevents(rx, previous, current);
    ++rx.symbolindex;
    decode(rx, sym);
    // A hold shortened by the host (possibly from a report just above)
    // counts from its new limit.
    if (rx.lockcount > holdlimit(rx)) rx.lockcount = holdlimit(rx);
    const bool good = goodsymbol(rx);
    if (good)
        countgood(rx, sym);
    else if (rx.lockcount > 0)
        --rx.lockcount;
    if ((rx.symbolevents & wordevents) != 0) reportwords(rx, sym.corrections, good);
    if (rx.lockcount > 0) return;
    reportlink(rx);
    rxreset(rx);
}
