#include "arq/arqladder.h"

#include "modem/hdlc.h"

namespace chorus::arq {

namespace {

Rung robust_rung(const char *mode, double seconds) {
    return {mode, ModemParams::robust_mode(*robust::find_rate(mode)), seconds};
}

Rung block_rung(int fectype, double seconds) {
    static const char *names[] = {"fectype 0 (none)", "fectype 1 (Hamming)", "fectype 2 (BCH)",
                                  "fectype 3 (Reed-Muller)"};
    return {names[fectype], ModemParams::block_code(fectype), seconds};
}

// Information rates 333, 833, 833, 1167, 1250, 1833, 2500 bit/s. The
// robust codes need the least S/N on a steady channel, the interleaved
// block codes hold up better in fades, so both kinds alternate. The
// slowest rung sends long bursts: its key-up, tune tones and preamble take
// 2 s, and a burst of 8 s would carry a single frame.
const std::vector<Rung> &rungs() {
    static const std::vector<Rung> all = {
        robust_rung("robust-slow", 16),
        robust_rung("robust-strong", 10),
        block_rung(3, 10),
        block_rung(2, 10),
        robust_rung("robust", 10),
        block_rung(1, 10),
        block_rung(0, 10),
    };
    return all;
}

}  // namespace

std::span<const Rung> ladder() {
    return rungs();
}

uint8_t start_rung() {
    return 2;
}

bool valid_rung(unsigned rung) {
    return rung < rungs().size();
}

double air_seconds(unsigned rung, std::span<const std::vector<uint8_t>> payloads) {
    return rungs().at(rung).settings().planned_seconds(hdlc::transmission_bits(payloads));
}

uint8_t Stepper::after(const BurstResult &r) {
    const bool failed = !r.heard || 4 * r.good < 3 * r.expected;
    if (failed) {
        clean_ = 0;
        if (rung_ > 0) --rung_;
    } else if (r.good >= r.expected) {
        if (++clean_ >= 2 && valid_rung(rung_ + 1u)) {
            ++rung_;
            clean_ = 0;
        }
    } else {
        clean_ = 0;
    }
    return rung_;
}

}  // namespace chorus::arq
