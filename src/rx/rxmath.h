// Arithmetic shared by the receive phases. The receiver's state is held in
// 32-bit floats, but every estimate is formed in double precision and only
// the result is rounded back to float, so that the outcome does not depend
// on the order in which the compiler evaluates an expression.
#pragma once

#include "dsp/cplx.h"
#include "dsp/mathconst.h"

namespace rxmath {

using ::pi;
using ::twopi;

// A phase comparison in double precision.
struct dcplx {
    double re;
    double im;
};

// older x conj(newer): its angle is the older phase minus the newer one.
inline dcplx phasecmp(const cplx &older, const cplx &newer) {
    const double ar = older.re, ai = older.im, br = newer.re, bi = newer.im;
    return {ar * br + ai * bi, ai * br - ar * bi};
}

// Digital silence: a value of exactly zero carries no phase at all.
inline bool iszero(const cplx &x) {
    return x.re == 0.0f && x.im == 0.0f;
}

inline double power(const cplx &x) {
    const double re = x.re, im = x.im;
    return re * re + im * im;
}

// One-pole average x + (v - x) * 2^-halvings. The weight is a power of two,
// so the product is exact.
inline float smooth(float x, double v, int halvings) {
    const double weight = 1.0 / static_cast<double>(1u << halvings);
    return static_cast<float>(x + (v - x) * weight);
}

// One-pole average (1 - weight) x + weight v, in that form.
inline double onepole(double x, double v, double weight) {
    return (1.0 - weight) * x + weight * v;
}

inline void smooth(cplx &x, const dcplx &v, int halvings) {
    x.re = smooth(x.re, v.re, halvings);
    x.im = smooth(x.im, v.im, halvings);
}

// Sum of n values less the smallest and the largest: one outlying tone moves
// a frequency or timing estimate by nothing at all.
inline double trimmedsum(const float *v, int n) {
    double sum = 0.0;
    double lo = v[0], hi = v[0];
    for (int i = 0; i < n; ++i) {
        sum += v[i];
        if (v[i] < lo) lo = v[i];
        if (v[i] > hi) hi = v[i];
    }
    return sum - lo - hi;
}

// A mixer frequency in radians per internal sample, in Hz.
inline double tohz(double radpersample, float fsint) {
    return radpersample / (twopi / fsint);
}

}  // namespace rxmath
