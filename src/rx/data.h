// Data symbol detection, frequency tracking and link statistics.
#pragma once

struct rxcore;

void datadetect(rxcore &rx);
