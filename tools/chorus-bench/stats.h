// Counting statistics for the bench: confidence of a measured proportion and
// the S/N at which a measured curve crosses a level.
#pragma once

#include <cstdint>
#include <span>

namespace chorus::bench {

struct Interval {
    double lo;
    double hi;
};

// Wilson score interval at 95 % confidence (z = 1.96) for k successes in n
// trials; {0, 1} when n is 0. Unlike the normal approximation it stays inside
// [0, 1] and gives a useful upper bound when k is 0 (about 3.8/n).
Interval wilson95(std::uint64_t k, std::uint64_t n);

struct CurvePoint {
    double x;  // S/N or offset
    double y;  // frame success, 0..1
};

// The q-quantile (0..1) of sorted values, interpolating linearly between
// neighbours; NaN for no values.
double percentile(std::span<const double> sorted, double q);

// The lowest x from which the curve stays at or above level, by linear
// interpolation between the last point below the level and the point after
// it, on points sorted by x. NaN when even the last point is below the level;
// the first x when no point is below it (the crossing lies off the sweep).
double crossing_from_above(std::span<const CurvePoint> points, double level);

}  // namespace chorus::bench
