// Reference curves for the error-rate bench: what an ideal receiver of the
// same waveform achieves, and the unit conversions between S/N in the
// channel's 3000 Hz noise bandwidth and energy per bit.
#pragma once

namespace chorus::bench {

// Bit error rate of Gray-coded four-phase DPSK with differential detection
// (the previous symbol is the phase reference) on an AWGN channel, at
// ebn0 = Eb/N0 as a power ratio (not dB), Eb per transmitted bit. Exact
// expression with the Marcum Q function:
//   Pb = Q1(a, b) − ½·I0(a·b)·exp(−(a² + b²)/2),
//   a = sqrt(2·ebn0·(1 − 1/√2)),  b = sqrt(2·ebn0·(1 + 1/√2)),
// evaluated through the series Q1(a, b) = exp(−(a² + b²)/2)·Σ (a/b)^k·Ik(a·b)
// (valid for a < b, which always holds here). 0.5 at or below 0.
double dqpsk_ber(double ebn0);

// Eb/N0 in dB for S/N snr_db in the 3000 Hz noise bandwidth at bitrate bits
// per second: snr_db + 10·log10(3000 / bitrate).
double ebn0_db(double snr_db, double bitrate);
// The inverse: S/N in 3000 Hz for Eb/N0 in dB at bitrate.
double snr_db_for_ebn0(double ebn0_db, double bitrate);

// Eb/N0 in dB at which dqpsk_ber falls to ber (0 < ber < 0.5), by bisection
// to 0.001 dB.
double dqpsk_ebn0_db_at(double ber);

}  // namespace chorus::bench
