#include "robust/tonedrift.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace chorus {

namespace {

using cplx = std::complex<double>;

// The tones' fourth powers are averaged over 2 drift_reach + 1 symbols
// and compared drift_lag symbols apart: the noise of a single symbol's
// fourth power at low S/N would swamp a turn of a few degrees, and the lag
// multiplies the turn. The two means share no symbol, whose noise would
// pull the turn towards 0; four times the lag's turn must stay within half
// a turn: up to 5.6 degrees per symbol.
constexpr std::size_t drift_reach = 3, drift_lag = 8;
static_assert(drift_lag > 2 * drift_reach);
// The turn is not quite steady over a reception: each symbol is turned
// back by the turn measured within this many symbols of it (at 0 and 1 dB
// in 3000 Hz the demapper's bit errors then come 0.03 and 0.10 dB nearer
// those of simulated tones than with one turn for the whole span).
constexpr std::size_t drift_span = 32;

// For each symbol, the sum over all tones of the fourth-power mean
// drift_lag / 2 symbols on times the conjugate of the one drift_lag / 2
// before: its angle is 4 drift_lag times the turn there.
std::vector<cplx> lagged_fourth_powers(std::span<const ToneValues> values) {
    const std::size_t n = values.size();
    std::vector<cplx> lagged(n);
    if (n <= drift_lag + 2 * drift_reach) return lagged;
    std::vector<cplx> fourth(n), mean(n);
    for (std::size_t t = 0; t < data_tones; ++t) {
        for (std::size_t s = 0; s < n; ++s) {
            const cplx c(values[s].v[t]);
            const double p = std::norm(c);
            // c^4 / |c|^3: the phase four times over, weighted by |c|.
            fourth[s] = values[s].present && p > 0 ? (c * c) * (c * c) / (p * std::sqrt(p)) : 0.0;
        }
        cplx run = 0;
        for (std::size_t s = 0; s < n; ++s) {
            run += fourth[s];
            if (s >= 2 * drift_reach + 1) run -= fourth[s - 2 * drift_reach - 1];
            if (s >= 2 * drift_reach) mean[s - drift_reach] = run;
        }
        for (std::size_t s = drift_reach; s + drift_lag + drift_reach < n; ++s)
            lagged[s + drift_lag / 2] += mean[s + drift_lag] * std::conj(mean[s]);
    }
    return lagged;
}

double turn_of(cplx lagged) {
    return lagged == 0.0 ? 0.0 : std::arg(lagged) / (4.0 * drift_lag);
}

}  // namespace

double tone_drift(std::span<const ToneValues> values) {
    cplx sum = 0;
    for (const cplx l : lagged_fourth_powers(values)) sum += l;
    return turn_of(sum);
}

void remove_tone_drift(std::span<ToneValues> values) {
    const auto lagged = lagged_fourth_powers(values);
    const std::size_t n = values.size();
    // Sliding sum of lagged over the symbols within drift_span of s.
    cplx local = 0;
    for (std::size_t r = 0; r < std::min(n, drift_span); ++r) local += lagged[r];
    double phase = 0;
    for (std::size_t s = 0; s < n; ++s) {
        if (s + drift_span < n) local += lagged[s + drift_span];
        if (s > drift_span) local -= lagged[s - drift_span - 1];
        const auto back = std::complex<float>(std::polar(1.0, -phase));
        for (auto &x : values[s].v) x *= back;
        phase += turn_of(local);
    }
}

}  // namespace chorus
