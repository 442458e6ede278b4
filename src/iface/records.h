// The transmitter and receiver records that the instance records (see
// iface/instances.h) hold. Plain data in a fixed field order: each instance
// is one zero-filled block that holds every buffer it uses. Nothing here
// knows the host's interface: the phases reach the host through
// iface/hostsink.h.
#pragma once

#include <cstdint>

#include "coding/blockcodes.h"
#include "coding/interleaver.h"
#include "dsp/cplx.h"
#include "dsp/resampler.h"
#include "dsp/tables.h"

struct modstate;
struct demodstate;
struct txcore;
struct rxcore;
using txhandlerfn = void (*)(txcore &);
using rxhandlerfn = void (*)(rxcore &);

// Host sample rates accepted by the init functions, Hz. The floor keeps one
// receive resampler run (32 host samples) within rsout at every bit rate;
// the ceiling bounds the transmit scratch buffer.
constexpr uint32_t minsamprate = 1000;
constexpr uint32_t maxsamprate = 384000;
constexpr int rsoutmax = 256;  // internal samples from one receive run
// bufsize at maxsamprate and the lowest bit rate: 32 * 384000 / 1066.67 + 16.
constexpr uint32_t maxbufsize = 11536;

struct txcore {
    modstate *owner;
    struct blockcode code;
    struct interleaver interleaver;
    struct resampler resampler;
    uint32_t bitrate;
    uint32_t bytereg;
    uint32_t bufsize;
    uint32_t tunelen;
    uint32_t prelen;
    txhandlerfn txhandler;  // current phase; null until a valid modinit
    int32_t symcount;       // symbols left in the current phase
    int32_t txdone;         // set when a transmission ends
    int32_t nodata;         // set by getbits when txread ran dry
    const float *txwin;     // window in force for the next hop
    cplx tunestate[numtune];
    cplx toneref[numtones];
    uint32_t txwords[2];
    cplx olablock[2 * rsblock];
    cplx txspec[fftsize];
};

struct rxcore {
    demodstate *owner;
    struct blockcode code;
    // Input stage: host samples wait in inbuf until a resampler run of
    // rsblock, internal samples in hopbuf until a frame hop.
    cplx inbuf[rsblock];
    int32_t incount;
    cplx hopbuf[16];
    int32_t hopcount;
    uint64_t samplesin;  // host samples taken in since demodinit
    struct interleaver interleaver;
    struct resampler resampler;
    uint32_t bitrate;
    uint32_t bytereg;
    uint32_t tunelen;
    uint32_t prelen;
    rxhandlerfn rxhandler;  // current phase; null until a valid demodinit
    const float *rxwin;
    cplx rsout[rsoutmax];
    uint32_t rsoutcount;
    int32_t skipcount;
    cplx tonehist[4][numtones];
    int32_t frameidx;
    float fsint;
    float afcfreq;  // mixer frequency, radians per internal sample
    float afcphase;
    cplx anabuf[fftsize];
    cplx spectrum[fftsize];
    int32_t derotidx;
    int32_t lockcount;
    int32_t halfsym;
    int32_t pretimeout;
    int32_t settlecount;
    int32_t wordcount;
    uint32_t symbolindex;  // data symbols since the preamble lock
    int32_t symbolevents;  // symbol events the host asks for (iface/hostsink.h)
    // Carrier hold asked for by the host, in symbols; 0 for the receiver's
    // own hold (see datadetect).
    int32_t holdsymbols;
    // Tune-tone measurement.
    float tunepow[numtune];
    float tuneangle[numtune];
    cplx tunecorr[numtune];
    // Preamble search, per frame parity.
    float prepow[2][numtune];
    cplx precorr1[2][numtune];
    cplx precorr2[2][numtune];
    float preangle[numtune];
    float pretiming[numtune];
    // Data detection and link statistics.
    float noisesum[numtones];
    float errpow[numtones];
    float refsum;
    int32_t fecerrs[numtones];
};
