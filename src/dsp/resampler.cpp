// Polyphase resampler that also forms the analytic signal: a real band-pass
// (rebank) and its quadrature partner (imbank) are designed together from one
// 4096-tap prototype running at 64 times the input rate.
#include "dsp/resampler.h"

#include <cmath>
#include <cstring>

#include "dsp/mathconst.h"

namespace {

constexpr int prototaps = rsphases * rstaps;  // 4096
// Below this argument sin(x)/x and (1 - cos x)/x take their limits; with the
// prototype centred between two taps it only matters for a band edge of 0.
constexpr double tinyarg = 1e-10;

double sinc(double x) {
    return std::fabs(x) < tinyarg ? 1.0 : std::sin(x) / x;
}
double cosc(double x) {
    return std::fabs(x) < tinyarg ? 0.0 : (1.0 - std::cos(x)) / x;
}

// Largest sum of absolute taps over the phases of one bank.
double maxphasesum(const double *bank, double largest) {
    for (int p = 0; p < rsphases; ++p) {
        double sum = 0.0;
        for (int k = 0; k < rstaps; ++k) sum += std::fabs(bank[p * rstaps + k]);
        if (sum > largest) largest = sum;
    }
    return largest;
}

// 64-tap dot product, the resampler's whole cost. A float sum may not be
// reordered by the compiler, so the partial sums are spelt out as four
// eight-lane vectors: two AVX registers' worth of adders busy at a time
// where the processor has AVX2, four SSE pairs elsewhere. The result differs
// from the serial sum only by float rounding.
using lanes8 = float __attribute__((vector_size(32)));

// These helpers are always inlined, so no vector ever crosses a call and the
// compiler's note about the AVX calling convention does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

inline __attribute__((always_inline)) lanes8 load8(const float *p) {
    lanes8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) float dot64(const float *x, const float *h) {
    lanes8 a0 = load8(x) * load8(h);
    lanes8 a1 = load8(x + 8) * load8(h + 8);
    lanes8 a2 = load8(x + 16) * load8(h + 16);
    lanes8 a3 = load8(x + 24) * load8(h + 24);
    a0 += load8(x + 32) * load8(h + 32);
    a1 += load8(x + 40) * load8(h + 40);
    a2 += load8(x + 48) * load8(h + 48);
    a3 += load8(x + 56) * load8(h + 56);
    const lanes8 s = (a0 + a1) + (a2 + a3);
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}
#pragma GCC diagnostic pop

}  // namespace

void resamplerdesign(resampler &rs, float ratio, float lo, float hi) {
    // Band edges in cycles per prototype sample.
    const double L = static_cast<double>(lo) / rsphases;
    const double H = static_cast<double>(hi) / rsphases;
    rs.rsphase = 0.0f;
    rs.rsstep = 1.0f / ratio;

    // The taps stay in double until they are normalised, so each stored tap
    // is rounded to float once. 64 KiB of stack, only at init.
    double re[prototaps];
    double im[prototaps];
    for (int i = 0; i < prototaps; ++i) {
        const double m = i - (prototaps - 1) / 2.0;  // centred between two taps: never 0
        const double w = 0.54 - 0.46 * std::cos(twopi * i / (prototaps - 1));
        const double x1 = twopi * m * H;
        const double x2 = twopi * m * L;
        const int at = (i % rsphases) * rstaps + i / rsphases;
        re[at] = (2 * H * sinc(x1) - 2 * L * sinc(x2)) * w;
        im[at] = -(2 * H * cosc(x1) - 2 * L * cosc(x2)) * w;
    }

    // Scale so that no phase of either bank sums to more than 1 in absolute
    // value: an output member never exceeds the largest input member used.
    const double S = maxphasesum(im, maxphasesum(re, 0.0));
    for (int i = 0; i < prototaps; ++i) {
        rs.rebank[i] = static_cast<float>(re[i] / S);
        rs.imbank[i] = static_cast<float>(im[i] / S);
    }
}

__attribute__((target_clones("avx2", "default"))) uint32_t resample(resampler &rs, const cplx *in,
                                                                    cplx *out) {
    std::memmove(rs.rehist, rs.rehist + rsblock, rstaps * sizeof(float));
    std::memmove(rs.imhist, rs.imhist + rsblock, rstaps * sizeof(float));
    for (int j = 0; j < rsblock; ++j) {
        rs.rehist[rstaps + j] = in[j].re;
        rs.imhist[rstaps + j] = in[j].im;
    }

    // rsphase stays a float through every step: the number of outputs per
    // call, and so the stream timing, follows float rounding exactly.
    float phase = rs.rsphase;
    const float step = rs.rsstep;
    uint32_t count = 0;
    int n = 0;
    while (n < rsblock) {
        if (phase >= 1.0f) {
            phase -= 1.0f;
            ++n;
            continue;
        }
        const int k = static_cast<int>(phase * rsphases);
        const int r = rsphases - 1 - k;
        out[count].re = dot64(rs.rehist + n, rs.rebank + r * rstaps);
        out[count].im = dot64(rs.imhist + n, rs.imbank + r * rstaps);
        ++count;
        phase += step;
    }
    rs.rsphase = phase;
    return count;
}
