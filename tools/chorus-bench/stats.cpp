/*
 * Stateless numeric helpers that bound a measured proportion and interpolate between neighbouring
 * samples, relying on the caller to have sorted them.
 */
#include "stats.h"

#include <cmath>
#include <limits>

namespace chorus::bench {

Interval wilson95(std::uint64_t k, std::uint64_t n) {
    if (n == 0) return {0.0, 1.0};
    const double z = 1.96;  // the normal distribution's two-sided 95 % quantile
    const double nn = static_cast<double>(n);
    const double p = static_cast<double>(k) / nn;
    const double denom = 1.0 + z * z / nn;
    const double centre = (p + z * z / (2.0 * nn)) / denom;
    const double half = z * std::sqrt(p * (1.0 - p) / nn + z * z / (4.0 * nn * nn)) / denom;
    // At k = 0 or k = n one bound falls exactly on 0 or 1, so rounding could push it just outside.
    return {std::fmax(0.0, centre - half), std::fmin(1.0, centre + half)};
}

double percentile(std::span<const double> sorted, double q) {
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    const double pos = q * static_cast<double>(sorted.size() - 1);
    const auto i = static_cast<std::size_t>(pos);
    const double frac = pos - static_cast<double>(i);
    // Four values at q = 0.9 give pos 2.7: sorted[2] plus 0.7 of the step to sorted[3]. At q = 1
    // there is no right neighbour.
    return i + 1 < sorted.size() ? sorted[i] + frac * (sorted[i + 1] - sorted[i]) : sorted[i];
}

double crossing_from_above(std::span<const CurvePoint> points, double level) {
    if (points.empty() || points.back().y < level) return std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = points.size() - 1; i > 0; --i) {
        const CurvePoint &below = points[i - 1];
        const CurvePoint &above = points[i];
        // Scanning down from the last point keeps above.y >= level, so the divisor is positive.
        // Points (3, 0.5) and (4, 1.0) cross 0.9 at 3.8.
        if (below.y < level) {
            const double t = (level - below.y) / (above.y - below.y);
            return below.x + t * (above.x - below.x);
        }
    }
    return points.front().x;
}

}  // namespace chorus::bench
