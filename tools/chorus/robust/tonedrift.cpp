#include "robust/tonedrift.h"

#include <cmath>
#include <complex>
#include <vector>

namespace chorus {

namespace {

// The tones' fourth powers are averaged over 2 drift_reach + 1 symbols
// and compared drift_lag symbols apart: the noise of a single symbol's
// fourth power at low S/N would swamp a turn of a few degrees, and the lag
// multiplies the turn. The two means share no symbol, whose noise would
// pull the turn towards 0; four times the lag's turn must stay within half
// a turn: up to 5.6 degrees per symbol.
constexpr std::size_t drift_reach = 3, drift_lag = 8;
static_assert(drift_lag > 2 * drift_reach);

}  // namespace

double tone_drift(std::span<const ToneValues> values) {
    const std::size_t n = values.size();
    if (n <= drift_lag + 2 * drift_reach) return 0;
    std::complex<double> sum = 0;
    std::vector<std::complex<double>> fourth(n), mean(n);
    for (std::size_t t = 0; t < data_tones; ++t) {
        for (std::size_t s = 0; s < n; ++s) {
            const std::complex<double> c(values[s].v[t]);
            const double p = std::norm(c);
            fourth[s] = values[s].present && p > 0 ? (c * c) * (c * c) / (p * std::sqrt(p)) : 0.0;
        }
        std::complex<double> run = 0;
        for (std::size_t s = 0; s < n; ++s) {
            run += fourth[s];
            if (s >= 2 * drift_reach + 1) run -= fourth[s - 2 * drift_reach - 1];
            if (s >= 2 * drift_reach) mean[s - drift_reach] = run;
        }
        for (std::size_t s = drift_reach; s + drift_lag + drift_reach < n; ++s)
            sum += mean[s + drift_lag] * std::conj(mean[s]);
    }
    return sum == 0.0 ? 0.0 : std::arg(sum) / (4.0 * drift_lag);
}

void remove_tone_drift(std::span<ToneValues> values, double drift) {
    if (drift == 0) return;
    const std::complex<double> back = std::polar(1.0, -drift);
    std::complex<double> turn = 1;
    for (ToneValues &v : values) {
        const auto f = std::complex<float>(turn);
        for (auto &x : v.v) x *= f;
        turn *= back;
    }
}

}  // namespace chorus
