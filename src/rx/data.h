// Data symbol detection, frequency tracking and link statistics.
#pragma once

struct rxcore;

// Starts the data phase at preamble lock: installs datadetect with the
// carrier hold and settling counts, an empty deinterleaver and cleared link
// statistics. The caller has already chosen halfsym.
void datastart(rxcore &rx);
// Receive handler of the data phase. On every second frame (a symbol) it
// demodulates the 15 tones by differential QPSK into two code words, decodes
// them to the host, votes on the symbol's quality, tracks afcfreq on good
// symbols and, when the hold count runs out, logs the link report and
// resets the receiver.
void datadetect(rxcore &rx);
