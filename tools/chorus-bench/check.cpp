#include "check.h"

#include <cmath>
#include <stdexcept>

#include "theory.h"

namespace chorus::bench {

namespace {

double fsr(const Tally &t) {
    return t.frames_sent ? static_cast<double>(t.frames_ok) / static_cast<double>(t.frames_sent)
                         : 0.0;
}

// How many dB more S/N the receiver needs than ideal differential detection
// for the bit error rate it reached at snr_db.
double loss_db(const Measured &m) {
    const Tally &t = m.tally;
    if (t.bits_compared == 0) return INFINITY;
    // No error at all: better than the count can tell; report the bound.
    const double ber = static_cast<double>(std::max<std::uint64_t>(t.bit_errors, 1)) /
                       static_cast<double>(t.bits_compared);
    return m.point.settings.snr_db -
           snr_db_for_ebn0(dqpsk_ebn0_db_at(ber), m.point.settings.bitrate);
}

}  // namespace

std::vector<CheckResult> judge_quick(std::span<const Measured> results) {
    if (results.size() != 6) throw std::logic_error("judge_quick expects the quick plan");
    // The full sweep measures a loss of about 0.1 dB at this point; a loss
    // below -0.5 dB would mean the bench or the channel no longer measures
    // what it claims.
    return {
        {"raw BER at 8 dB, AWGN: implementation loss against theory (dB)", loss_db(results[0]),
         -0.5, 1.0},
        {"frame success at 3 dB, AWGN, Reed-Muller depth 8", fsr(results[1].tally), 0.3, 0.8},
        {"frame success at 5 dB, AWGN, Reed-Muller depth 8", fsr(results[2].tally), 0.9, 1.0},
        {"frame success at 8 dB with +40 Hz offset", fsr(results[3].tally), 0.95, 1.0},
        {"frame success at 8 dB with +200 ppm clock offset", fsr(results[4].tally), 0.95, 1.0},
        // Where Reed-Muller loses a good share, robust mode loses next to none.
        {"frame success at 3 dB, AWGN, robust mode", fsr(results[5].tally), 0.9, 1.0},
    };
}

}  // namespace chorus::bench
