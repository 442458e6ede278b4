#include "robust/tonedrift.h"

#include <algorithm>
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
    ToneDriftMeter meter;
    meter.add(values);
    return meter.drift(values.size());
}

void ToneDriftMeter::add(std::span<const ToneValues> values) {
    static_assert(fourths_kept == 2 * drift_reach + 1 && means_kept == drift_lag + 1);
    for (; seen_ < values.size(); ++seen_) {
        Tones &f = fourth_[seen_ % fourths_kept];
        for (std::size_t t = 0; t < data_tones; ++t) {
            const std::complex<double> c(values[seen_].v[t]);
            const double p = std::norm(c);
            f[t] = values[seen_].present && p > 0 ? (c * c) * (c * c) / (p * std::sqrt(p)) : 0.0;
        }
        std::complex<double> term = 0;
        if (seen_ >= 2 * drift_reach) {
            // The mean around the value drift_reach back is complete; its
            // term pairs it with the mean drift_lag before it.
            const std::size_t middle = seen_ - drift_reach;
            Tones &m = mean_[middle % means_kept];
            m.fill(0);
            for (const Tones &k : fourth_)
                for (std::size_t t = 0; t < data_tones; ++t) m[t] += k[t];
            if (middle >= drift_reach + drift_lag) {
                const Tones &early = mean_[(middle - drift_lag) % means_kept];
                for (std::size_t t = 0; t < data_tones; ++t) term += m[t] * std::conj(early[t]);
            }
        }
        total_.push_back(total_.back() + term);
    }
}

double ToneDriftMeter::drift(std::size_t n) const {
    if (n <= drift_lag + 2 * drift_reach) return 0;
    const std::complex<double> sum = total_[std::min(n, seen_)];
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
