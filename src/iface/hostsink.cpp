// The phases' way to the host: callbacks and typed reports of the instance
// that owns the record.
#include "iface/hostsink.h"

#include "iface/instances.h"

// The report loops below run to numtones and numtune while filling arrays of the public structure,
// so the counts have to agree.
static_assert(CHORUS_TONES == numtones && CHORUS_TUNE_TONES == numtune);
// tosnr casts the kind straight to the public number, which holds only while these values match.
static_assert(CHORUS_SNR_MEASURED == static_cast<int>(snrkind::measured) &&
              CHORUS_SNR_NO_NOISE == static_cast<int>(snrkind::nonoise) &&
              CHORUS_SNR_NO_POWER == static_cast<int>(snrkind::nopower));
// A host built before the tone values were added reads reports of the same
// size: they fit in the union as it was.
static_assert(sizeof(chorus_report{}.u.tones) <= sizeof(chorus_report{}.u.lost));
static_assert(sizeof(chorus_report{}.u.words) <= sizeof(chorus_report{}.u.lost));

namespace {

// A null reporter wants nothing, whatever the mask says. The report functions ask this first, so
// no report is built in vain.
bool wants(const demodstate &s, int kind) {
    return s.reporter && (s.reportmask & CHORUS_REPORT_BIT(kind)) != 0;
}

// Stamps the report with the receiver's input sample count and calls the host synchronously. The
// report lives on the stack of the calling function, so the pointer is good only until the
// reporter returns.
void deliver(const rxcore &rx, chorus_report &r) {
    const demodstate &s = *rx.owner;
    r.sample = rx.samplesin;
    s.reporter(s.reportuser, &r);
}

chorus_snr tosnr(const snrfigure &f) {
    return {static_cast<int>(f.kind), static_cast<float>(f.db)};
}

}  // namespace

// Asks for a single byte per call. A missing callback and a return of 0 both count as no data, and
// byte then keeps its old value; getbits reacts by ending the word early and setting nodata.
bool hostread(txcore &tx, uint32_t &byte) {
    const modstate &m = *tx.owner;
    unsigned char buf = 0;
    if (!m.txread || m.txread(m.user, &buf, 1) == 0) return false;
    byte = buf;
    return true;
}

// Only the low 8 bits are passed on. Without a callback the byte is dropped and decoding carries
// on.
void hostwrite(rxcore &rx, uint32_t byte) {
    const demodstate &d = *rx.owner;
    const auto buf = static_cast<unsigned char>(byte);
    if (d.rxwrite) d.rxwrite(d.user, &buf, 1);
}

void hostcarrier(rxcore &rx, int state) {
    const demodstate &d = *rx.owner;
    if (d.rxstate) d.rxstate(d.user, state);
}

void reporttune(rxcore &rx, const tunereport &t) {
    if (!wants(*rx.owner, CHORUS_REPORT_TUNE)) return;
    chorus_report r{};
    r.kind = CHORUS_REPORT_TUNE;
    for (int i = 0; i < numtune; ++i) {
        r.u.tune.offset_hz[i] = static_cast<float>(t.offsethz[i]);
        r.u.tune.snr[i] = tosnr(t.snr[i]);
    }
    deliver(rx, r);
}

void reportlock(rxcore &rx, const lockreport &l) {
    if (!wants(*rx.owner, CHORUS_REPORT_LOCK)) return;
    chorus_report r{};
    r.kind = CHORUS_REPORT_LOCK;
    r.u.lock.offset_hz = static_cast<float>(l.offsethz);
    r.u.lock.sync = l.sync;
    r.u.lock.halfsym = l.halfsym;
    deliver(rx, r);
}

void reportlost(rxcore &rx, const lostreport &l) {
    if (!wants(*rx.owner, CHORUS_REPORT_LOST)) return;
    chorus_report r{};
    r.kind = CHORUS_REPORT_LOST;
    r.u.lost.offset_hz = static_cast<float>(l.offsethz);
    for (int t = 0; t < numtones; ++t) {
        r.u.lost.fec_per_tone[t] = l.fecpertone[t];
        r.u.lost.snr[t] = tosnr(l.snr[t]);
    }
    r.u.lost.fec_total = l.fectotal;
    r.u.lost.words = l.words;
    deliver(rx, r);
}

// The kind and the sample stamp are the whole message; no member of the union is filled in.
void reporttimeout(rxcore &rx) {
    if (!wants(*rx.owner, CHORUS_REPORT_TIMEOUT)) return;
    chorus_report r{};
    r.kind = CHORUS_REPORT_TIMEOUT;
    deliver(rx, r);
}

// The array references fix the length at numtones when compiling; reporttones takes a plain
// pointer, so there the caller must supply numtones values.
void reportsymbol(rxcore &rx, const float (&re)[numtones], const float (&im)[numtones]) {
    if (!wants(*rx.owner, CHORUS_REPORT_SYMBOL)) return;
    chorus_report r{};
    r.kind = CHORUS_REPORT_SYMBOL;
    r.u.symbol.index = rx.symbolindex;
    for (int t = 0; t < numtones; ++t) {
        r.u.symbol.re[t] = re[t];
        r.u.symbol.im[t] = im[t];
    }
    deliver(rx, r);
}

void reporttones(rxcore &rx, const cplx *tones, bool reference) {
    if (!wants(*rx.owner, CHORUS_REPORT_TONES)) return;
    chorus_report r{};
    r.kind = CHORUS_REPORT_TONES;
    r.u.tones.index = rx.symbolindex;
    r.u.tones.reference = reference ? 1 : 0;
    for (int t = 0; t < numtones; ++t) {
        r.u.tones.re[t] = tones[t].re;
        r.u.tones.im[t] = tones[t].im;
    }
    deliver(rx, r);
}

void reportwords(rxcore &rx, const uint32_t (&corrected)[2], bool counted) {
    if (!wants(*rx.owner, CHORUS_REPORT_WORDS)) return;
    chorus_report r{};
    r.kind = CHORUS_REPORT_WORDS;
    // The words belong to the preceding symbol: with symbolindex at 5 the report says 4, whereas
    // the symbol and tone reports send the index unchanged.
    r.u.words.index = rx.symbolindex - 1;
    r.u.words.corrected[0] = corrected[0];
    r.u.words.corrected[1] = corrected[1];
    r.u.words.counted = counted ? 1 : 0;
    deliver(rx, r);
}

// Replaces any earlier reporter. A zero mask or a null reporter switches all reports off, as each
// clears the other's field.
extern "C" CHORUS_API void demodsetreporter(demodstate *s, chorus_reporter reporter, unsigned mask,
                                            void *user) {
    s->reporter = mask ? reporter : nullptr;
    s->reportmask = reporter ? mask : 0u;
    s->reportuser = user;
    // Must follow the assignments above, since wants reads them. The result caches which
    // per-symbol events are wanted: a mask with the symbol and words bits gives 1 | 4 = 5. A
    // change to the reporter or mask made elsewhere would leave this copy stale.
    s->rxcore.symbolevents = (wants(*s, CHORUS_REPORT_SYMBOL) ? phasorevents : 0) |
                             (wants(*s, CHORUS_REPORT_TONES) ? toneevents : 0) |
                             (wants(*s, CHORUS_REPORT_WORDS) ? wordevents : 0);
}
