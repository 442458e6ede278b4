// Markdown tables for docs/performance.md, computed from the measured points.
#pragma once

#include <span>
#include <string>

#include "sweep.h"

namespace chorus::bench {

// Per channel and fectype: S/N and Eb/N0 per information bit at which 90 %
// of the frames get through, and the net throughput measured there.
std::string summary_table(std::span<const Measured> results);
// The figures the targets are judged by: implementation loss of the raw bits
// against theory at BER 1e-3, and the cost in dB of frequency and clock
// offsets at 90 % frame success.
std::string targets_table(std::span<const Measured> results);
// Preamble lock: share of transmissions locked and time from the start of
// the transmission, per S/N on AWGN with the default code.
std::string acquisition_table(std::span<const Measured> results);

// Robust mode's rates beside each other per channel: S/N at 90 % frames,
// net throughput there and the host's soft-decoding CPU time per second of
// audio; and robust mode's targets judged.
std::string robust_table(std::span<const Measured> results);
std::string robust_targets_table(std::span<const Measured> results);

// S/N in dB at which the measured raw BER (AWGN, fectype 0) falls through
// ber, interpolated on log10(BER); NaN when the sweep does not cross it.
double raw_snr_at_ber(std::span<const Measured> results, double ber);
// S/N in dB from which at least 90 % of frames pass, for the points of the
// given sweep and channel with that fectype, frequency and clock offset.
double snr_at_90(std::span<const Measured> results, const std::string &sweep,
                 const std::string &channel, int fectype, double offset_hz = 0, double ppm = 0);

}  // namespace chorus::bench
