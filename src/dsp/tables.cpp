// The process-wide tables: twiddles, shaping windows and reference tones.
// Every value is computed in double and rounded once to float, so that the
// transmitter and the receiver see bit-identical tables on every build.
#include "dsp/tables.h"

#include <cmath>

#include "dsp/mathconst.h"

float costab[fftsize];
float sintab[fftsize];

float rxtunewin[fftsize];
float txtunewin[fftsize];
float txdatawin[fftsize];
float rxdatawin[fftsize];

toneset<numtones> syncsym;
toneset<numtune> tunetones;

namespace {

// Nine-term cosine series of the data window. The coefficients are floats on
// purpose: their alternating sum cancels to float precision, which puts the
// window's ends at (nearly) zero.
constexpr float datawincoef[] = {
    0.3735346f,   0.5666382f,  0.1943616f,  -0.06777465f, -0.0940461f,
    -0.01705343f, 0.02536151f, 0.01323943f, -0.00416208f,
};

// Reciprocal of the coefficient sum 0.5 + 1 + 0.589 + 0.1: the tune analysis
// window is 1 where its series peaks.
constexpr double rxtunescale = 1.0 / (0.5 + 1 + 0.589 + 0.1);
static_assert(rxtunescale == 0.4568296025582458);
// Tune synthesis window at 50 % overlap sums to 5/6.
constexpr double txtunescale = 5.0 / 6;
static_assert(txtunescale == 0.8333333333333334);
// Receive data window = transmit data window * 10/17.
constexpr double rxdatascale = 10.0 / 17;
static_assert(rxdatascale == 0.5882352941176471);
// Quadratic-phase step of the reference tones, radians per squared index.
constexpr double refphase = 8.0 * pi / 15.0;
constexpr double syncamp = 0.125;
constexpr double tuneamp = 0.25;

// Centred sample index of a 64-sample block: -31.5 .. +31.5.
double centred(int n) {
    return n - 31.5;
}

double datawinseries(double t) {
    double sum = 0.0;
    for (int k = 0; k < 9; ++k)
        sum += static_cast<double>(datawincoef[k]) * std::cos(k * t * pi / 32);
    return sum;
}

void maketwiddles() {
    for (int i = 0; i < fftsize; ++i) costab[i] = static_cast<float>(std::cos(i * pi / 32));
    for (int i = 0; i < fftsize; ++i) sintab[i] = static_cast<float>(std::sin(i * pi / 32));
}

void makewindows() {
    for (int n = 0; n < fftsize; ++n) {
        const double t = centred(n);
        rxtunewin[n] = static_cast<float>(rxtunescale * (0.5 + std::cos(t * pi / 32) +
                                                         0.589 * std::cos(t * 2 * pi / 32) +
                                                         0.1 * std::cos(t * 3 * pi / 32)));
    }
    for (int n = 0; n < fftsize; ++n) {
        const double c = std::cos(centred(n) * pi / 64);
        txtunewin[n] = static_cast<float>(txtunescale * c * c);
    }
    for (int n = 0; n < fftsize; ++n) txdatawin[n] = static_cast<float>(datawinseries(centred(n)));
    for (int n = 0; n < fftsize; ++n)
        rxdatawin[n] = static_cast<float>(rxdatascale * datawinseries(centred(n)));
}

// Reference value of squared index i: amp * exp(j * i^2 * 8pi/15).
template <int N>
void setref(toneset<N> &set, int slot, int i, double amp) {
    const double phase = static_cast<double>(i * i) * refphase;
    set.re[slot] = static_cast<float>(amp * std::cos(phase));
    set.im[slot] = static_cast<float>(amp * std::sin(phase));
}

void maketonesets() {
    for (int k = 0; k < numtones; ++k) setref(syncsym, k, k + 1, syncamp);
    // Tune tone m sits on data tone 4m + 1, so it starts with that tone's
    // sync phase (squared index 4m + 2) at twice the amplitude.
    for (int m = 0; m < numtune; ++m) setref(tunetones, m, tunetone(m) + 1, tuneamp);
}

bool buildall() {
    maketwiddles();
    makewindows();
    maketonesets();
    return true;
}

}  // namespace

void maketables() {
    // A function-local static is initialised exactly once, and concurrent
    // callers wait until it is done, so instances initialised on different
    // host threads never see half-written tables.
    static const bool built = buildall();
    (void)built;
}
