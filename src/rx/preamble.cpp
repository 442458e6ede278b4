#include "rx/preamble.h"

#include <cmath>
#include <cstdint>

#include "dsp/tables.h"
#include "iface/hostsink.h"
#include "iface/logmsg.h"
#include "iface/records.h"
#include "rx/data.h"
#include "rx/frontend.h"
#include "rx/rxmath.h"
#include "rx/tune.h"

namespace {

using namespace rxmath;

constexpr int prehalvings = 3;  // smoothing 1/8 per frame of one parity
constexpr int symbolsamples = 32;

// Seen over one symbol, a reversing tone gives older x conj(current) close
// to -|x|^2; the vote asks for more than half of that on the parity with the
// stronger power. A tone that is exactly zero now is digital silence: the
// averages decay on it but keep the ratio of the last reversals, and without
// this check a search that ends in silence would lock on nothing.
bool reverses(const rxcore &rx, int i) {
    if (iszero(rx.tonehist[rx.frameidx][tunetone(i)])) return false;
    const int g = rx.prepow[1][i] > rx.prepow[0][i] ? 1 : 0;
    return -static_cast<double>(rx.precorr2[g][i].re) > rx.prepow[g][i] / 2.0;
}

// Frames of the parity whose symbol-spaced correlation is more negative sit
// nearer the symbol centres; a tie keeps parity 1.
void chooseparity(rxcore &rx) {
    int score = 0;
    for (int i = 0; i < numtune; ++i) score += rx.precorr2[1][i].re < rx.precorr2[0][i].re ? 1 : -1;
    if (score < 0) rx.halfsym = 0;
}

// theta places the chosen frames within the reversal pattern, pi being one
// symbol; theta 0 (frames on symbol centres) skips one frame, 16 samples,
// which with the parity toggle at hand-over keeps symbols on the centres.
void settiming(rxcore &rx, int g, lockreport &report) {
    for (int i = 0; i < numtune; ++i) {
        const double c1 = rx.precorr1[g][i].re, c2 = rx.precorr2[g][i].re;
        const double pw = rx.prepow[g][i];
        rx.pretiming[i] = static_cast<float>(std::atan2(c1 - (c2 + pw) / 2.0, -c2));
    }
    const double theta = trimmedsum(rx.pretiming, numtune) / 2.0;
    rx.skipcount = static_cast<int32_t>(symbolsamples * (0.5 - theta / pi));
    report.sync = rx.skipcount;
    report.halfsym = rx.halfsym;
    logmsg(1, "Sync: %d (%s-symbol)\n", rx.skipcount, rx.halfsym ? "at" : "inter");
}

// The phase each tone advances over one symbol beyond the half-turn of the
// reversal is the residual frequency error times 32 samples.
void correctfrequency(rxcore &rx, int g, lockreport &report) {
    for (int i = 0; i < numtune; ++i) {
        const double c2 = rx.precorr2[g][i].re, s2 = rx.precorr2[g][i].im;
        rx.preangle[i] = static_cast<float>(std::atan2(s2, -c2));
    }
    const double phi = trimmedsum(rx.preangle, numtune) / 2.0;
    rx.afcfreq = static_cast<float>(rx.afcfreq - phi * (1.0 / symbolsamples));
    report.offsethz = tohz(rx.afcfreq, rx.fsint);
    logmsg(1, "Preamble at: %+.2fHz\n", report.offsethz);
}

void lock(rxcore &rx) {
    hostcarrier(rx, 1);
    chooseparity(rx);
    const int g = rx.halfsym;
    lockreport report{};
    settiming(rx, g, report);
    correctfrequency(rx, g, report);
    reportlock(rx, report);
    rx.halfsym ^= 1;
    datastart(rx);
}

}  // namespace

void presearch(rxcore &rx) {
    if (rx.tunelen != 0) {
        const int32_t left = rx.pretimeout;
        rx.pretimeout = left - 1;
        if (left <= 0) {
            reporttimeout(rx);
            rxreset(rx);
            return;
        }
    }
    rx.halfsym ^= 1;
    const int h = rx.halfsym;
    const cplx *now = rx.tonehist[rx.frameidx];
    const cplx *hop = rx.tonehist[(rx.frameidx + histframes - 1) % histframes];
    const cplx *sym = rx.tonehist[(rx.frameidx + histframes - 2) % histframes];
    for (int i = 0; i < numtune; ++i) {
        const int k = tunetone(i);
        rx.prepow[h][i] = smooth(rx.prepow[h][i], power(now[k]), prehalvings);
        smooth(rx.precorr1[h][i], phasecmp(hop[k], now[k]), prehalvings);
        smooth(rx.precorr2[h][i], phasecmp(sym[k], now[k]), prehalvings);
    }
    // Both parities are smoothed; the vote runs once per symbol, after set 1.
    if (h == 0) return;
    int count = 0;
    for (int i = 0; i < numtune; ++i) count += reverses(rx, i) ? 1 : 0;
    if (count >= 3)
        ++rx.lockcount;
    else if (rx.lockcount > 0)
        --rx.lockcount;
    if (static_cast<int64_t>(rx.lockcount) < static_cast<int64_t>(rx.prelen)) return;
    lock(rx);
}
