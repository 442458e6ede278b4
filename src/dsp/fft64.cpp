// 64-point radix-2 decimation-in-time FFT on the shared twiddle tables.
#include "dsp/fft64.h"

#include <array>

#include "dsp/tables.h"

namespace {

// Six-bit reversal of every index, fixed at compile time.
constexpr std::array<unsigned char, fftsize> makebitrev() {
    std::array<unsigned char, fftsize> r{};
    for (unsigned n = 0; n < fftsize; ++n) {
        unsigned v = 0;
        // Bit b of n lands on bit 5 - b of v: 6 is 000110 and becomes 011000, which is 24.
        for (unsigned b = 0; b < 6; ++b) v |= ((n >> b) & 1u) << (5 - b);
        r[n] = static_cast<unsigned char>(v);
    }
    return r;
}

constexpr std::array<unsigned char, fftsize> bitrev = makebitrev();
static_assert(bitrev[1] == 32 && bitrev[6] == 24 && bitrev[63] == 63);

}  // namespace

// The input is scattered into bit-reversed slots first, so the butterflies below can work in place
// in out and finish in natural order.
void fft64(const cplx *in, cplx *out, const float *win) {
    if (win) {
        for (int n = 0; n < fftsize; ++n)
            out[bitrev[n]] = cplx{in[n].re * win[n], in[n].im * win[n]};
    } else {
        for (int n = 0; n < fftsize; ++n) out[bitrev[n]] = in[n];
    }
    // Each pass joins pairs of a-point transforms into 2a-point ones, six passes with a = 1, 2, 4
    // up to 32.
    for (int a = 1; a < fftsize; a *= 2) {
        const int b = 2 * a;
        for (int j = 0; j < a; ++j) {
            // Conjugate twiddle exp(-i*pi*j/a): the forward transform.
            const int m = j * (fftsize / 2) / a;
            // The division for m is exact because a divides 32: a = 4, j = 3 gives m = 24, the
            // angle 3*pi/4.
            const float co = costab[m];
            const float si = sintab[m];
            for (int k = j; k < fftsize; k += b) {
                // Both inputs are copied before either slot is overwritten.
                const cplx p = out[k + a];
                const cplx q = out[k];
                const cplx t{p.re * co + p.im * si, p.im * co - p.re * si};
                out[k + a] = cplx{q.re - t.re, q.im - t.im};
                out[k] = cplx{q.re + t.re, q.im + t.im};
            }
        }
    }
}
