#include "rx/tune.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dsp/tables.h"
#include "iface/hostsink.h"
#include "iface/logmsg.h"
#include "iface/records.h"
#include "rx/frontend.h"
#include "rx/preamble.h"
#include "rx/rxmath.h"

namespace {

using namespace rxmath;

constexpr int tunehalvings = 4;        // smoothing 1/16 per frame
constexpr int pretimeoutframes = 112;  // 56 symbols to find the preamble
constexpr int reportlen = 256;

double magnitude(const cplx &x) {
    return std::sqrt(power(x));
}

// The start values of the preamble search are those of a steady tone of the
// power the tune phase measured, so the search has to see the reversals
// pull the correlation from +tunepow to below -tunepow/2 before it votes.
void enterpresearch(rxcore &rx) {
    rx.rxhandler = presearch;
    rx.rxwin = rxdatawin;
    rx.halfsym = 1;
    rx.lockcount = 0;
    for (int h = 0; h < 2; ++h) {
        for (int i = 0; i < numtune; ++i) {
            rx.prepow[h][i] = rx.tunepow[i];
            rx.precorr1[h][i] = {rx.tunepow[i], 0.0f};
            rx.precorr2[h][i] = {rx.tunepow[i], 0.0f};
        }
    }
}

// (signal + noise) / noise of one tune tone in dB. Where the part of the
// power that does not repeat from hop to hop is zero or negative (a
// perfectly clean tone, or power falling faster than the averages follow)
// the ratio is not finite: no measurable noise, far above any noisy figure.
// A tone with no power at all has no figure.
snrfigure tunefigure(float pow, double corrmag) {
    const double noise = pow - corrmag;
    if (!(pow > 0.0f)) return {snrkind::nopower, 0.0};
    if (noise <= 0.0) return {snrkind::nonoise, 0.0};
    return {snrkind::measured, 10.0 * std::log10(pow / noise)};
}

// The figure as the tune line shows it, "%.1f"; ">99.9" reads as what it
// is, and "--.-" as no figure.
void formatfigure(char *buf, std::size_t len, const snrfigure &f) {
    if (f.kind == snrkind::nopower)
        std::snprintf(buf, len, "--.-");
    else if (f.kind == snrkind::nonoise)
        std::snprintf(buf, len, ">99.9");
    else
        std::snprintf(buf, len, "%.1f", f.db);
}

void reporttones(rxcore &rx) {
    tunereport report{};
    char text[reportlen] = "";
    std::size_t used = 0;
    for (int i = 0; i < numtune; ++i) {
        report.snr[i] = tunefigure(rx.tunepow[i], magnitude(rx.tunecorr[i]));
        report.offsethz[i] = tohz(rx.tuneangle[i] / 16.0, rx.fsint);
        char figure[16];
        formatfigure(figure, sizeof figure, report.snr[i]);
        const int n = std::snprintf(text + used, sizeof text - used, "%+.1fHz/%sdB  ",
                                    report.offsethz[i], figure);
        if (n > 0) used += static_cast<std::size_t>(n);
        if (used >= sizeof text) break;
    }
    logmsg(1, "Tune tones: %s\n", text);
    reporttune(rx, report);
}

// The tones fall back by tuneangle per hop of 16 internal samples; the
// mean of the two middle angles, per sample, is the common offset.
void acquire(rxcore &rx) {
    hostcarrier(rx, 1);
    for (int i = 0; i < numtune; ++i) {
        const double re = rx.tunecorr[i].re, im = rx.tunecorr[i].im;
        rx.tuneangle[i] = static_cast<float>(std::atan2(im, re));
    }
    const double mid = trimmedsum(rx.tuneangle, numtune) / 2.0;
    rx.afcfreq = static_cast<float>(rx.afcfreq + mid / 16.0);
    reporttones(rx);
    enterpresearch(rx);
    rx.pretimeout = pretimeoutframes;
}

}  // namespace

void rxreset(rxcore &rx) {
    hostcarrier(rx, 0);
    if (rx.tunelen == 0) {
        enterpresearch(rx);
        return;
    }
    rx.rxhandler = tunemeasure;
    rx.rxwin = rxtunewin;
    rx.afcfreq = 0.0f;
    rx.lockcount = 0;
    for (int i = 0; i < numtune; ++i) {
        rx.tunepow[i] = 0.0f;
        rx.tuneangle[i] = 0.0f;
        rx.tunecorr[i] = {0.0f, 0.0f};
    }
}

void tunemeasure(rxcore &rx) {
    const cplx *now = rx.tonehist[rx.frameidx];
    const cplx *prev = rx.tonehist[(rx.frameidx + histframes - 1) % histframes];
    int present = 0;
    for (int i = 0; i < numtune; ++i) {
        const cplx &x = now[tunetone(i)];
        rx.tunepow[i] = smooth(rx.tunepow[i], power(x), tunehalvings);
        smooth(rx.tunecorr[i], phasecmp(prev[tunetone(i)], x), tunehalvings);
        // On digital silence the averages decay but keep their ratio, so
        // a tone of exactly zero must not count or the tune phase would
        // stay present forever after a transmission.
        if (!iszero(x) && 2.0 * magnitude(rx.tunecorr[i]) > rx.tunepow[i]) ++present;
    }
    if (present >= 3)
        ++rx.lockcount;
    else if (rx.lockcount > 0)
        --rx.lockcount;
    if (static_cast<int64_t>(rx.lockcount) < 2 * static_cast<int64_t>(rx.tunelen)) return;
    acquire(rx);
}
