// Receiver reset and tune-tone acquisition.
#pragma once

struct rxcore;

// Back to carrier search: reports carrier state 0 to the host, then waits
// for tune tones (tunelen non-zero) or goes straight to the preamble search,
// keeping the last frequency correction.
void rxreset(rxcore &rx);
// Receive handler of the tune phase: counts frames in which at least three of
// the four tune tones repeat from hop to hop; at 2 x tunelen it reports the
// carrier, sets afcfreq from the tones and hands over to the preamble search.
void tunemeasure(rxcore &rx);
