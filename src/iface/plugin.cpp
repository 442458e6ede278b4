// The eleven exported functions: instance lifecycle and streaming entries.
// (The extensions live beside what they serve: setlogger in logmsg.cpp,
// demodsetreporter in hostsink.cpp.)
#include <cmath>
#include <cstdlib>

#include "chorus.h"
#include "coding/blockcodes.h"
#include "dsp/resampler.h"
#include "dsp/tables.h"
#include "iface/config.h"
#include "iface/instances.h"
#include "iface/logmsg.h"
#include "rx/frontend.h"
#include "rx/tune.h"
#include "tx/sequencer.h"
#include "tx/synth.h"

namespace {

template <typename core>
void storeconfig(core &c, const configvalues &v) {
    c.bitrate = v.bitrate;
    c.interleaver.depth = v.depth;
    c.code.fectype = v.fectype;
    c.tunelen = v.tunelen;
    c.prelen = v.prelen;
}

// One allocation for both directions: a zeroed instance with its
// configuration read, and the preferred host rate for it; null, after a
// log line, when memory runs out.
template <typename instance, typename core>
instance *newinstance(core instance::*corefield, int *samprate, const char *const *params,
                      direction d) {
    auto *s = static_cast<instance *>(std::calloc(1, sizeof(instance)));
    if (!s) {
        logmsg(0, "out of memory\n");
        return nullptr;
    }
    core &c = s->*corefield;
    c.owner = s;
    const configvalues v = readconfig(params, d);
    storeconfig(c, v);
    *samprate = preferredsamprate(v.bitrate);
    return s;
}

// A rate the resampler or the fixed buffers cannot serve leaves the
// instance without a handler, so that its streaming calls do nothing.
bool checkrate(unsigned samprate) {
    if (samprateok(samprate)) return true;
    logmsg(0, "Error: sample rate %u Hz outside %u..%u Hz\n", samprate, minsamprate, maxsamprate);
    return false;
}

// One transmit output pair as a 16-bit sample: (re + im) x 32768, truncated.
// The waveform's levels keep it below 0.86 of full scale; the limits only
// guard the conversion, which would be undefined for a float beyond int.
int16_t tosample(const cplx &pair) {
    const float v = (pair.re + pair.im) * 32768.0f;
    if (std::isnan(v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

}  // namespace

extern "C" {

CHORUS_API demodstate *demodconfig(int *samprate, const char *const *params) {
    return newinstance(&demodstate::rxcore, samprate, params, direction::demodulator);
}

CHORUS_API void demodsetcallbacks(demodstate *s, chorus_rxstate rxstate, chorus_rxwrite rxwrite,
                                  void *user) {
    s->rxstate = rxstate;
    s->rxwrite = rxwrite;
    s->user = user;
}

CHORUS_API void demodinit(demodstate *s, unsigned samprate, int *bitrate) {
    rxcore &rx = s->rxcore;
    if (!checkrate(samprate)) {
        rx.rxhandler = nullptr;
        *bitrate = static_cast<int>(rx.bitrate);
        return;
    }
    const double fsint = fsintof(rx.bitrate);
    rx.fsint = static_cast<float>(fsint);
    const auto ratio = static_cast<float>(fsint / samprate);
    const auto lo = static_cast<float>(passlo * ratio);
    const auto hi = static_cast<float>(passhi * ratio);
    maketables();
    rx.code.wordbits = wordbitsfor(rx.code.fectype);
    resamplerdesign(rx.resampler, ratio, lo, hi);
    rx.samplesin = 0;
    rxreset(rx);
    *bitrate = static_cast<int>(rx.bitrate);
}

CHORUS_API void demoddemodulate(demodstate *s, const int16_t *samples, int numsamp) {
    if (numsamp <= 0 || !s->rxcore.rxhandler) return;
    rxinput(s->rxcore, samples, numsamp);
}

CHORUS_API void demodkill(demodstate *s) {
    std::free(s);
}

CHORUS_API modstate *modconfig(int *samprate, const char *const *params) {
    return newinstance(&modstate::txcore, samprate, params, direction::modulator);
}

CHORUS_API void modsetcallbacks(modstate *s, chorus_txread txread, void *user) {
    s->txread = txread;
    s->user = user;
}

CHORUS_API void modinit(modstate *s, unsigned samprate) {
    txcore &tx = s->txcore;
    if (!checkrate(samprate)) {
        tx.txhandler = nullptr;
        return;
    }
    const double r = samprate / fsintof(tx.bitrate);
    tx.bufsize = bufsizefor(samprate, tx.bitrate);
    maketables();
    resamplerdesign(tx.resampler, static_cast<float>(r), static_cast<float>(passlo),
                    static_cast<float>(passhi));
    tx.code.wordbits = wordbitsfor(tx.code.fectype);
    txreset(tx);
}

CHORUS_API int modmodulate(modstate *s, int16_t *samples, unsigned numsamp) {
    txcore &tx = s->txcore;
    if (!tx.txhandler) return 0;
    if (numsamp < tx.bufsize) {
        logmsg(0, "Error: numsamp < s->bufsize\n");
        return 0;
    }
    tx.txdone = 0;
    const int n = synthhop(tx, s->txscratch);
    for (int i = 0; i < n; ++i) samples[i] = tosample(s->txscratch[i]);
    return tx.txdone ? 0 : n;
}

CHORUS_API void modkill(modstate *s) {
    std::free(s);
}

CHORUS_API int getversion(void) {
    return 2;
}

}  // extern "C"
