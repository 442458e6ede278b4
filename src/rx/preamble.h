// Preamble synchronisation: symbol parity, timing and frequency at lock.
#pragma once

struct rxcore;

void presearch(rxcore &rx);
