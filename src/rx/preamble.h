// Preamble synchronisation: symbol parity, timing and frequency at lock.
#pragma once

struct rxcore;

// Receive handler of the preamble search. Watches the four tune tones
// reverse from symbol to symbol; after prelen net detections it reports the
// carrier, chooses the symbol parity, sets skipcount (internal samples the
// front end drops to put frames on symbol centres) and corrects afcfreq,
// then installs datadetect with cleared statistics. With tunelen non-zero it
// gives up after pretimeout frames and resets the receiver.
void presearch(rxcore &rx);
