#include "arq/arqchooser.h"

#include <algorithm>
#include <limits>

namespace chorus::arq {

namespace {

constexpr double never = std::numeric_limits<double>::infinity();

// Per rung: the S/N in 3000 Hz from which it loses about `floor` of its
// frames, and how much more it loses per decibel below. From the one-way
// sweeps and sessions: on noise alone a setting goes from no loss to most
// frames lost within 3 to 4 dB; on fading the robust rates lose a few
// percent at any S/N, and the block codes, whose short code words a fade
// wipes out, so many that `robust` carries more even at 30 dB. Reed-Muller
// and BCH are never chosen: robust-strong and robust carry as much or more
// at lower S/N on both kinds of channel.
struct LossModel {
    double steady_mark, fading_mark, fading_floor;
};
constexpr std::array<LossModel, 7> models = {{
    {-1.5, 4, 0.03},    // robust-slow
    {2.5, 9, 0.04},     // robust-strong
    {never, never, 1},  // fectype 3
    {never, never, 1},  // fectype 2
    {3.5, 10, 0.05},    // robust
    {9.0, never, 1},    // fectype 1
    {11.8, never, 1},   // fectype 0
}};
constexpr double steady_slope_per_db = 0.25;
// On fading the loss grows slowly a few decibels below the mark, then fast.
constexpr double fading_slope_per_db = 0.002, fading_curve_per_db2 = 0.009;
// A burst that lost this much more than noise alone explains, at an S/N
// no more than this far below the setting's mark: fading. Further below,
// the noise alone may take every frame.
constexpr double fading_excess_loss = 0.2, fading_judged_below_mark_db = 1;
// Weight of the latest burst in a rung's running loss; and how far, per
// burst at another rung, what a rung lost is forgotten in favour of what
// the S/N alone says: a fade that took one burst does not bar its setting
// for the rest of the session.
constexpr double loss_weight = 0.5, forget_per_burst = 0.25;
// Control frames at robust-strong from here: a single short frame, which
// a fade rarely takes whole, holds well below the mark of a burst's many
// frames; an answer lost now and then (a poll) costs less than every
// answer at robust-slow.
constexpr double control_steady_db = 2.5, control_fading_db = 5;

// File data per second of air at a rung.
double rate_of(uint8_t rung) {
    const ModemSettings s = ladder()[rung].settings();
    constexpr uint64_t symbols = 10000;
    return static_cast<double>(s.stream_capacity(symbols)) * s.symbol_rate() / symbols;
}

}  // namespace

double RungChooser::prior_loss(uint8_t rung, double snr_db, bool fading) {
    const LossModel &m = models.at(rung);
    const double mark = fading ? m.fading_mark : m.steady_mark;
    if (mark == never) return 1;
    const double below = std::max(0.0, mark - snr_db);
    const double loss =
        fading ? m.fading_floor + fading_slope_per_db * below + fading_curve_per_db2 * below * below
               : steady_slope_per_db * below;
    return std::min(loss, 1.0);
}

// What the session saw at a rung, but never less than the channel's kind
// allows: a fast block code that came through before the fades showed
// will not through them.
double RungChooser::expected_loss(uint8_t rung, double snr_db) const {
    const double prior = prior_loss(rung, snr_db, fading_);
    return seen_loss_.at(rung) ? std::max(*seen_loss_[rung], fading_ ? prior : 0.0) : prior;
}

uint8_t RungChooser::best(double snr_db) const {
    uint8_t pick = control_rung;
    double most = 0;
    for (uint8_t r = 0; r < ladder().size(); ++r) {
        const double carried = rate_of(r) * (1 - expected_loss(r, snr_db));
        if (carried > most) {
            most = carried;
            pick = r;
        }
    }
    return pick;
}

uint8_t RungChooser::first(const Heard &call) {
    snr_db_ = call.snr_3k_db;
    return snr_db_ ? best(*snr_db_) : stepper_.rung();
}

uint8_t RungChooser::after(uint8_t rung, const BurstResult &r, const std::optional<Heard> &burst) {
    const uint8_t stepped = stepper_.after(r);
    if (burst && burst->snr_3k_db) snr_db_ = burst->snr_3k_db;
    if (!snr_db_ || !valid_rung(rung)) return stepped;
    const double lost =
        r.heard && r.expected > 0
            ? 1 - std::min(1.0, static_cast<double>(r.good) / static_cast<double>(r.expected))
            : 1.0;
    // A robust burst not heard at all is most often one whose preamble a
    // fade took: it counts only when it happens twice in a row. A block
    // code's counts at once: where noise alone would not take it, fades
    // will take the next one too.
    const bool unheard = !r.heard;
    const bool counted = !unheard || unheard_before_ || !ladder()[rung].robust();
    unheard_before_ = unheard;
    if (!counted) return best(*snr_db_);
    if (lost > prior_loss(rung, *snr_db_, false) + fading_excess_loss &&
        *snr_db_ >= models.at(rung).steady_mark - fading_judged_below_mark_db)
        fading_ = true;
    for (uint8_t other = 0; other < ladder().size(); ++other)
        if (auto &v = seen_loss_.at(other); v && other != rung)
            v = *v + forget_per_burst * (prior_loss(other, *snr_db_, fading_) - *v);
    auto &seen = seen_loss_.at(rung);
    seen = seen ? loss_weight * lost + (1 - loss_weight) * *seen : lost;
    return best(*snr_db_);
}

uint8_t control_rung_for(std::optional<double> snr_db, bool fading) {
    if (!snr_db || *snr_db < (fading ? control_fading_db : control_steady_db)) return control_rung;
    return robust_strong_rung;
}

}  // namespace chorus::arq
