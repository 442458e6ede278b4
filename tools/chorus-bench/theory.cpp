#include "theory.h"

#include <cmath>
#include <numbers>

#include "audio/channel.h"

namespace chorus::bench {

double dqpsk_ber(double ebn0) {
    if (!(ebn0 > 0.0)) return 0.5;
    // Gray-coded DQPSK, differentially detected: a, b = sqrt(2 Eb/N0 (1 -/+ 1/sqrt 2)).
    const double r = 1.0 / std::numbers::sqrt2;
    const double a = std::sqrt(2.0 * ebn0 * (1.0 - r));
    const double b = std::sqrt(2.0 * ebn0 * (1.0 + r));
    const double x = a * b;
    // Terms in the log domain: Ik(x) alone overflows a double past x ≈ 700
    // (Eb/N0 ≈ 27 dB), the product with exp(−(a² + b²)/2) does not.
    const double scale = -(a * a + b * b) / 2.0;
    const double ratio = std::log(a / b);
    double sum = 0.0;
    for (int k = 0; k < 1000; ++k) {
        const double ik = std::cyl_bessel_i(static_cast<double>(k), x);
        if (!(ik > 0.0) || !std::isfinite(ik)) break;
        double term = std::exp(k * ratio + std::log(ik) + scale);
        if (k == 0) term *= 0.5;  // Q1's k = 0 term less ½·I0(ab)·exp(...)
        sum += term;
        if (k > 4 && term < 1e-17 * sum) break;
    }
    return sum;
}

double ebn0_db(double snr_db, double bitrate) {
    return snr_db + 10.0 * std::log10(noise_bandwidth_hz / bitrate);
}

double snr_db_for_ebn0(double ebn0, double bitrate) {
    return ebn0 - 10.0 * std::log10(noise_bandwidth_hz / bitrate);
}

double dqpsk_ebn0_db_at(double ber) {
    double lo = -10.0, hi = 40.0;  // dqpsk_ber falls monotonically over this span
    while (hi - lo > 0.001) {
        const double mid = (lo + hi) / 2.0;
        if (dqpsk_ber(std::pow(10.0, mid / 10.0)) > ber)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

}  // namespace chorus::bench
