// Receiver reset and tune-tone acquisition.
#pragma once

struct rxcore;

void rxreset(rxcore &rx);
void tunemeasure(rxcore &rx);
