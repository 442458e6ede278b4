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
CHORUS_API void demodsetcallbacks(demodstate *s, chorus_rxstate rxstate,
                                  chorus_rxwrite rxwrite, void *user);
/* Binds the receiver to the host rate (Hz) and resets it; reports carrier
 * state 0 before returning and writes the configured bit rate to *bitrate.
 * Accepted rates: 1000 to 384000 Hz. Any other rate is refused with an error
 * line and leaves the instance inert (demoddemodulate does nothing) until a
 * valid demodinit. */
CHORUS_API void demodinit(demodstate *s, unsigned samprate, int *bitrate);
/* Consumes all numsamp samples (any block size; 0 or less does nothing). */
CHORUS_API void demoddemodulate(demodstate *s, const int16_t *samples,
                                int numsamp);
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

#ifdef __cplusplus
}
#endif

#endif /* CHORUS_H */
