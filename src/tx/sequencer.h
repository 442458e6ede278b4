// The transmit sequence: tune, preamble, reference, data, flush, fill, tail.
#pragma once

struct txcore;

void txreset(txcore &tx);
void txtune(txcore &tx);
void txpreamble(txcore &tx);
void txsync(txcore &tx);
void txdata(txcore &tx);
void txflush(txcore &tx);
void txfill(txcore &tx);
void txtail(txcore &tx);
