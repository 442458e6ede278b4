/*
 * chorus: a sound-card data modem plug-in.
 *
 * The host loads libchorus.so, resolves the functions below by name and
 * drives any number of modulator and demodulator instances through them.
 * Every call, callbacks included, runs on the thread that made the exported
 * call; an instance must be driven by one thread at a time.
 *
 * Calling order for each instance:
 *   1. modconfig / demodconfig   - create the instance from five strings
 *   2. modsetcallbacks / demodsetcallbacks
 *   3. modinit / demodinit       - bind it to the host's sample rate
 *   4. modmodulate / demoddemodulate, any number of times
 *   5. modkill / demodkill, exactly once
 */
#ifndef CHORUS_H
#define CHORUS_H

#include <stdint.h>

#if defined(__GNUC__)
#define CHORUS_API __attribute__((visibility("default")))
#else
#define CHORUS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct modstate modstate;
typedef struct demodstate demodstate;

/* Byte source of the modulator. Called from modmodulate while a transmission
 * is in its data phase, each time one more byte is needed. len is always 1.
 * Return 0 when no byte is available (the transmission then winds down),
 * anything else after writing one byte to buf[0]. */
typedef int (*chorus_txread)(void *user, unsigned char *buf, int len);

/* Carrier state of the demodulator: 0 at every receiver reset (inside
 * demodinit, at loss of carrier, at a preamble search time-out), 1 when tune
 * tones are found and again at preamble lock. The result is ignored. */
typedef int (*chorus_rxstate)(void *user, int state);

/* Byte sink of the demodulator: one decoded byte per call, count always 1.
 * Byte boundaries are set by the first 1 bit the receiver ever decodes, not
 * by the sender's bytes. The result is ignored. */
typedef int (*chorus_rxwrite)(void *user, const unsigned char *buf, int count);

/* Diagnostic sink (extension): level 0 for errors, 1 for information; text is
 * the diagnostic text exactly as formatted (report lines end in a newline). */
typedef void (*chorus_logger)(void *user, int level, const char *text);

/*
 * Configuration: params points to five strings (each may be null for the
 * default), converted as unsigned numbers with automatic base (0x.. hex,
 * 0.. octal, else decimal) and limited, never refused:
 *   [0] bitrate  bit/s        default 2500, 1000..5000
 *   [1] depth    interleaver  default 8, 0..16 (0 = off)
 *   [2] fectype  block code   default 3: 0 none, 1 Hamming(15,11),
 *                             2 BCH(15,7), 3 Reed-Muller(15,5)
 *   [3] tunelen  modulator: tune symbols sent, default 32, 0..64;
 *                demodulator: tune symbols required, default 16, 0..32,
 *                0 = no tune phase
 *   [4] prelen   modulator: preamble symbols, default 32, 16..64;
 *                demodulator: lock threshold, default 16, 8..32
 * *samprate receives the preferred host sample rate (3.2 x bitrate, rounded:
 * 8000 Hz at 2500 bit/s). Returns null when out of memory.
 */
CHORUS_API demodstate *demodconfig(int *samprate, const char *const *params);
CHORUS_API void demodsetcallbacks(demodstate *s, chorus_rxstate rxstate, chorus_rxwrite rxwrite,
                                  void *user);
/* Binds the receiver to the host rate (Hz) and resets it; reports carrier
 * state 0 before returning and writes the configured bit rate to *bitrate.
 * Accepted rates: 1000 to 384000 Hz. Any other rate is refused with an error
 * line and leaves the instance inert (demoddemodulate does nothing) until a
 * valid demodinit. */
CHORUS_API void demodinit(demodstate *s, unsigned samprate, int *bitrate);
/* Consumes all numsamp samples (any block size; 0 or less does nothing). */
CHORUS_API void demoddemodulate(demodstate *s, const int16_t *samples, int numsamp);
CHORUS_API void demodkill(demodstate *s); /* null is accepted */

CHORUS_API modstate *modconfig(int *samprate, const char *const *params);
CHORUS_API void modsetcallbacks(modstate *s, chorus_txread txread, void *user);
/* Binds the modulator to the host rate (Hz) and starts a new transmission.
 * Same accepted range as demodinit; a refused rate leaves the instance inert
 * (modmodulate returns 0) until a valid modinit. */
CHORUS_API void modinit(modstate *s, unsigned samprate);
/* Writes one symbol hop of audio (about 32 x samprate / (bitrate x 16/15)
 * samples) to samples, which must hold at least bufsize =
 * 32 x samprate / (bitrate x 16/15) + 16 samples (111 at 8000 Hz and
 * 2500 bit/s). Returns the number written, or 0: either numsamp was below
 * bufsize (nothing happened), or this call ended the transmission (its
 * samples are not part of it). The next call starts a new transmission. */
CHORUS_API int modmodulate(modstate *s, int16_t *samples, unsigned numsamp);
CHORUS_API void modkill(modstate *s); /* null is accepted */

/* Interface version: always 2. */
CHORUS_API int getversion(void);

/* Extension: route the plug-in's diagnostic lines to logger (with user).
 * A null logger discards them again (the default). Process-wide. */
CHORUS_API void setlogger(chorus_logger logger, void *user);

/*
 * Extension: typed receiver reports.
 *
 * A demodulator hands its host the figures of its diagnostic lines as C
 * structs, and on request the differential phasor of every tone in every
 * data symbol (what a soft-decision decoder in the host needs), or the tone
 * values themselves (what a host that decides over more than two symbols
 * needs). The diagnostic lines themselves are unchanged.
 */
#define CHORUS_TONES 15     /* data tones */
#define CHORUS_TUNE_TONES 4 /* tune tones: data tones 1, 5, 9 and 13 */

/* How to read an S/N figure. */
enum chorus_snr_kind {
    CHORUS_SNR_MEASURED = 0, /* db holds the figure */
    CHORUS_SNR_NO_NOISE = 1, /* no measurable noise: above any figure (">99.9",
                                ">99" in the log); db is meaningless */
    CHORUS_SNR_NO_POWER = 2  /* no power on the tone: no figure ("--.-") */
};
typedef struct chorus_snr {
    int kind; /* enum chorus_snr_kind */
    float db;
} chorus_snr;

enum chorus_report_kind {
    CHORUS_REPORT_TUNE = 1,    /* tune tones found ("Tune tones:") */
    CHORUS_REPORT_LOCK = 2,    /* preamble lock ("Sync:", "Preamble at:") */
    CHORUS_REPORT_LOST = 3,    /* carrier lost ("Carrier lost at:", "FEC errors:",
                                  "S/N ratio:") */
    CHORUS_REPORT_TIMEOUT = 4, /* preamble search timed out (no line) */
    CHORUS_REPORT_SYMBOL = 5,  /* one data symbol's phasors (no line) */
    CHORUS_REPORT_TONES = 6,   /* one data symbol's tone values (no line) */
    CHORUS_REPORT_WORDS = 7    /* one data symbol's code words decoded (no line) */
};
/* Bit of a kind in the mask given to demodsetreporter. */
#define CHORUS_REPORT_BIT(kind) (1u << (kind))

/* Frequencies are the correction the receiver applies, in Hz, as printed
 * in the diagnostic lines: the opposite of the signal's offset from its
 * nominal frequency. */
typedef struct chorus_report {
    int kind; /* enum chorus_report_kind */
    /* Host samples this instance had taken in (since demodinit) when the
     * event was raised: the event's time is sample / host rate. */
    uint64_t sample;
    union {
        struct {
            float offset_hz[CHORUS_TUNE_TONES];
            chorus_snr snr[CHORUS_TUNE_TONES]; /* (S+N)/N of each tune tone */
        } tune;
        struct {
            float offset_hz;
            int sync;    /* sync position, as in "Sync:" */
            int halfsym; /* 1 at-symbol, 0 inter-symbol */
        } lock;
        struct {
            float offset_hz;
            int fec_per_tone[CHORUS_TONES]; /* code-word corrections per tone */
            int fec_total;
            int words;                    /* code words decoded */
            chorus_snr snr[CHORUS_TONES]; /* S/N per data tone */
        } lost;
        struct {
            uint32_t index; /* data symbol number since the preamble lock, from 0 */
            /* Differential phasor of each tone: the complex value the DQPSK
             * decision is taken from: the previous symbol's tone times the
             * conjugate of this one's, so a phase advance of the tone reads
             * as a negative angle. Its length says how much to trust it. */
            float re[CHORUS_TONES];
            float im[CHORUS_TONES];
        } symbol;
        struct {
            uint32_t index; /* data symbol number, as in the SYMBOL report */
            /* 1 for the reference: the values data symbol 0 is compared
             * with, delivered once per reception right before data symbol
             * 0's own (both with index 0); 0 for data symbol index. */
            int reference;
            /* Each data tone's complex value in this symbol, after the
             * receiver's frequency correction and tracking: the values the
             * SYMBOL phasors are formed from. */
            float re[CHORUS_TONES];
            float im[CHORUS_TONES];
        } tones;
        struct {
            uint32_t index; /* data symbol number, as in the SYMBOL report */
            /* The two code words that came out of the de-interleaver at this
             * symbol, as the block code decoded them: bit t set where it
             * inverted the bit of tone t (what the LOST report's
             * fec_per_tone counts). */
            uint32_t corrected[2];
            /* 1 when the symbol counted towards the LOST report's figures
             * (the receiver judged it good), 0 when not. */
            int counted;
        } words;
    } u;
} chorus_report;

typedef void (*chorus_reporter)(void *user, const chorus_report *report);

/* The tone values of a TONES report:
 *   - The SYMBOL phasor of data symbol n, tone t, is the previous value of
 *     the tone times the conjugate of this one: with p the values of data
 *     symbol n - 1 (for n = 0: the reference) and c those of symbol n,
 *     re = p.re c.re + p.im c.im and im = p.im c.re - p.re c.im, computed
 *     in double precision from these floats and rounded to float; a host
 *     that computes it so gets the very same floats.
 *   - They are in the receiver's own scale, which follows the input level:
 *     only their ratios and angles mean anything. The absolute phase of a
 *     tone is arbitrary; what is left of a frequency offset after the
 *     receiver's correction still turns every tone a little from symbol to
 *     symbol.
 *   - Data symbols are counted from the preamble lock, so the first ones
 *     may still be preamble. The reference, one symbol before data symbol
 *     0, was measured by the preamble search, before the lock's timing and
 *     frequency corrections took effect: it is exactly what data symbol 0
 *     is decided against, but may differ from the data symbols in more
 *     than their modulation.
 * A host that asks for them in the middle of a reception gets no reference
 * before the next one. */

/* Extension: deliver the events whose CHORUS_REPORT_BIT is set in mask to
 * reporter (with user), on the thread that calls demoddemodulate, right
 * after the matching diagnostic line. A null reporter or a mask of 0 stops
 * them (the default). May be called at any time after demodconfig. Symbol
 * events (SYMBOL, TONES, WORDS) are delivered only when asked for, so a host
 * without them pays nothing. A report that ends a reception (LOST, TIMEOUT)
 * comes before the carrier state 0 of the reset that follows it. The
 * reports of a data symbol come before the bytes decoded from it, in this
 * order: TONES of the reference (data symbol 0 only), TONES, SYMBOL; its
 * WORDS report comes after those bytes and before a LOST report that the
 * symbol brings about. The WORDS reports of a reception add up to its LOST
 * report's corrections: summed over those with counted 1, each bit t over
 * both words gives fec_per_tone[t], and two words each give words. A host
 * that knows which code words carried its data (from its framing) counts
 * the corrections on those alone. A LOST report with words 0 had no good
 * symbol to measure: its S/N items then all read NO_NOISE, as the log
 * line's ">99" does. */
CHORUS_API void demodsetreporter(demodstate *s, chorus_reporter reporter, unsigned mask,
                                 void *user);

/*
 * Extension: carrier hold.
 *
 * After preamble lock the receiver votes on every data symbol's quality and
 * declares the carrier lost (LOST report, carrier state 0) when bad symbols
 * outrun good ones by its own hold of 6 to 12 symbols (0.07 to 0.14 s at
 * 2500 bit/s): right for its block codes, where such symbols decode to
 * nothing. A host that decodes the symbol phasors itself can still use
 * symbols from inside a fade, and asks for a longer hold here: the carrier
 * is then declared lost only after about that many seconds of bad symbols
 * (each good symbol earns one back, up to the same limit), and a lock taken
 * inside a fade starts with the whole hold. Takes effect at once, in a
 * reception in progress too (a shorter hold counts from its new limit), and
 * lasts until changed; demodinit keeps it. 0 or less (the default) restores
 * the receiver's own hold exactly; longer than an hour counts as an hour.
 *
 * A held receiver keeps listening to the noise after a transmission ends,
 * deaf to the next one's preamble: a host that knows where its transmission
 * ends (from its own framing) sets the hold back to 0 there, and the carrier
 * is lost as usual. May be called from inside the receiver's callbacks.
 */
CHORUS_API void demodsetcarrierhold(demodstate *s, double seconds);

#ifdef __cplusplus
}
#endif

#endif /* CHORUS_H */
