// Which setting a file session's next burst goes at: the one expected to
// carry the most file data per second of air, from the S/N the listener
// measured and the frames each setting lost so far in the session.
//
// A steady channel (noise only) loses frames only near a setting's S/N
// limit; a fading one loses some at any S/N, least in the robust rates with
// their long interleaving, and so many in the block codes that they are not
// worth sending. The channel counts as fading once a burst lost far more
// than noise alone would take at its S/N.
#ifndef CHORUS_TOOLS_ARQCHOOSER_H
#define CHORUS_TOOLS_ARQCHOOSER_H

#include <array>
#include <cstdint>
#include <optional>

#include "arq/arqladder.h"
#include "arq/arqlink.h"

namespace chorus::arq {

class RungChooser {
public:
    // The first burst's setting, from what the call showed.
    uint8_t first(const Heard &call);
    // The next burst's setting after one at `rung`.
    uint8_t after(uint8_t rung, const BurstResult &r, const std::optional<Heard> &burst);
    bool fading() const { return fading_; }

    // Expected share of frames lost at a rung, before any was tried, at an
    // S/N, on a steady or a fading channel.
    static double prior_loss(uint8_t rung, double snr_db, bool fading);

private:
    uint8_t best(double snr_db) const;
    double expected_loss(uint8_t rung, double snr_db) const;

    bool fading_ = false;
    std::optional<double> snr_db_;
    // Frames lost at each rung in this session, as a running mean; none
    // before the rung was tried.
    std::array<std::optional<double>, 8> seen_loss_{};
    bool unheard_before_ = false;  // the burst before was not heard
    // Without any S/N (a link that measures none), the plain stepping rule.
    Stepper stepper_{start_rung()};
};

// The setting for a control frame (accept, answer, poll, disconnect, bye)
// to a station heard at this S/N: robust-strong where it holds with margin,
// a third of robust-slow's air time; robust-slow otherwise or when nothing
// was measured.
uint8_t control_rung_for(std::optional<double> snr_db, bool fading);

}  // namespace chorus::arq

#endif
