// The resampler in both directions at the rates hosts use: output counts that
// follow the float phase exactly, band limits, the analytic (one-sided)
// response, and agreement with a plain double-precision evaluation.
#include "dsp/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

using cd = std::complex<double>;
constexpr double pi = std::numbers::pi;
// Internal rate at 2500 bit/s: 2500 times the float nearest 16/15.
const double fsint = 2500 * static_cast<double>(static_cast<float>(16.0 / 15.0));

enum class dir { rx, tx };

// A zeroed record designed as the receiver or the transmitter does at this
// host rate.
std::unique_ptr<resampler> design(dir d, unsigned samprate) {
    auto rs = std::make_unique<resampler>();
    if (d == dir::rx) {
        const auto ratio = static_cast<float>(fsint / samprate);
        resamplerdesign(*rs, ratio, static_cast<float>(0.1 * ratio),
                        static_cast<float>(0.9 * ratio));
    } else {
        resamplerdesign(*rs, static_cast<float>(samprate / fsint), 0.1f, 0.9f);
    }
    return rs;
}

// Largest count one call may return: the caller's buffer size.
unsigned maxcount(const resampler &rs) {
    return static_cast<unsigned>(std::ceil(static_cast<double>(rsblock) / rs.rsstep));
}

struct stream {
    std::vector<unsigned> counts;
    std::vector<cd> out;
    std::vector<std::size_t> firstofcall;  // index in out of each call's first output
};

// Runs `calls` blocks; input pair number t is source(t).
template <class F>
stream run(resampler &rs, int calls, F source) {
    stream s;
    std::vector<cplx> buf(maxcount(rs) + 1);
    long t = 0;
    for (int c = 0; c < calls; ++c) {
        cplx in[rsblock];
        for (cplx &v : in) v = source(t++);
        const uint32_t n = resample(rs, in, buf.data());
        s.counts.push_back(n);
        s.firstofcall.push_back(s.out.size());
        for (uint32_t i = 0; i < n; ++i) s.out.emplace_back(buf[i].re, buf[i].im);
    }
    return s;
}

// Host audio in, as the receiver feeds it: the pair (x, x).
auto hostcosine(double hz, unsigned samprate) {
    return [=](long t) {
        const auto x =
            static_cast<float>(std::cos(2 * pi * hz * static_cast<double>(t) / samprate));
        return cplx{x, x};
    };
}

// Internal samples out, turning by sign * 2 pi hz / fsint per sample.
auto internaltone(double hz, int sign) {
    return [=](long t) {
        const double a = sign * 2 * pi * hz * static_cast<double>(t) / fsint;
        return cplx{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    };
}

// Magnitude of the component exp(i 2 pi hz i / rate) in x[from..].
template <class T>
double component(const std::vector<T> &x, std::size_t from, double hz, double rate) {
    cd sum = 0;
    for (std::size_t i = from; i < x.size(); ++i)
        sum += x[i] * std::polar(1.0, -2 * pi * hz * static_cast<double>(i) / rate);
    return std::abs(sum) / static_cast<double>(x.size() - from);
}

double db(double gain) {
    return 20 * std::log10(gain);
}

TEST(Resampler, ReceiveAt8000CountsFollowTheFloatPhase) {
    const auto rs = design(dir::rx, 8000);
    EXPECT_EQ(rs->rsstep, 3.0f);
    const stream s = run(*rs, 60, [](long) { return cplx{0, 0}; });
    unsigned total = 0;
    for (std::size_t c = 0; c < s.counts.size(); ++c) {
        EXPECT_EQ(s.counts[c], c % 3 == 2 ? 10u : 11u) << "call " << c;
        total += s.counts[c];
    }
    EXPECT_EQ(total, 640u);
}

// Every call stays within the buffer the callers size from the step, and the
// long-run count matches the rate ratio.
TEST(Resampler, CountsStayWithinTheCallersBuffer) {
    struct ratecase {
        dir d;
        unsigned samprate;
    };
    const ratecase cases[] = {{dir::rx, 8000},  {dir::rx, 11025}, {dir::rx, 44100},
                              {dir::rx, 48000}, {dir::tx, 8000},  {dir::tx, 11025},
                              {dir::tx, 44100}, {dir::tx, 48000}};
    for (const ratecase &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.d == dir::rx ? "rx " : "tx ") << c.samprate);
        const auto rs = design(c.d, c.samprate);
        const int calls = 200;
        const stream s = run(*rs, calls, [](long) { return cplx{0, 0}; });
        const unsigned most = maxcount(*rs);
        double total = 0;
        for (unsigned n : s.counts) {
            EXPECT_LE(n, most);
            EXPECT_GE(n + 1, most);
            total += n;
        }
        // One more at most for the output at position 0, one for the float
        // phase's rounding drift over 200 calls.
        EXPECT_NEAR(total, calls * rsblock / static_cast<double>(rs->rsstep), 2.0);
    }
}

TEST(Resampler, TransmitAt8000Gives96PerCall) {
    const auto rs = design(dir::tx, 8000);
    EXPECT_GT(rs->rsstep, 1.0f / 3);  // the float just above: 95 every ~87000 calls
    const stream s = run(*rs, 100, [](long) { return cplx{0, 0}; });
    for (unsigned n : s.counts) EXPECT_EQ(n, 96u);
}

// A real 1000 Hz cosine comes out as one complex exponential: constant
// magnitude, advancing 3pi/4 per internal sample; 100 Hz is out of band.
TEST(Resampler, ReceiveToneBecomesAnalytic) {
    const auto rs = design(dir::rx, 8000);
    const stream s = run(*rs, 60, hostcosine(1000, 8000));
    const std::size_t from = s.firstofcall[3];  // history filled
    const cd turn = std::polar(1.0, 2 * pi * 1000 / fsint);
    double mean = 0;
    for (std::size_t i = from; i < s.out.size(); ++i)
        mean += std::abs(s.out[i]) / static_cast<double>(s.out.size() - from);
    EXPECT_NEAR(mean, 0.43, 0.01);
    for (std::size_t i = from; i < s.out.size(); ++i) {
        // What is left of the -1000 Hz half (-60 dB) makes a ripple of 0.07 %.
        EXPECT_NEAR(std::abs(s.out[i]) / mean, 1.0, 1e-3) << "output " << i;
        if (i > from) {
            const cd step = s.out[i] / s.out[i - 1];
            EXPECT_LT(std::abs(step / std::abs(step) - turn), 2e-3) << "output " << i;
        }
    }

    const auto quiet = design(dir::rx, 8000);
    const stream q = run(*quiet, 60, hostcosine(100, 8000));
    const std::size_t qfrom = q.firstofcall[3];
    double qhi = 0;
    for (std::size_t i = qfrom; i < q.out.size(); ++i) qhi = std::max(qhi, std::abs(q.out[i]));
    EXPECT_LT(db(qhi / mean), -30.0);
}

// Gain of a host cosine of amplitude 1 into the positive-frequency component
// at fsint, and what leaks into the mirror at -f. At 48000 Hz the 64 taps
// span only 1.3 ms, so the edges are far less steep than at 8000 Hz.
TEST(Resampler, ReceiveFrequencyResponse) {
    struct point {
        unsigned samprate;
        double hz;
        double mindb, maxdb;  // gain at +hz
        double mirrordb;      // ceiling at -hz
    };
    const point table[] = {
        // 8000 Hz: flat over the tones (500 to 2250 Hz), steep edges.
        {8000, 500, -7.6, -7.0, -50},
        {8000, 1000, -7.6, -7.0, -50},
        {8000, 2000, -7.6, -7.0, -50},
        {8000, 100, -200, -37, -50},
        {8000, 3000, -200, -55, -50},
        {8000, 3900, -200, -55, -50},
        // 48000 Hz: passes the tones, rejects what would alias into them.
        {48000, 1000, -3.4, -2.4, -40},
        {48000, 2000, -5.0, -4.0, -40},
        {48000, 5000, -200, -55, -40},
        {48000, 8000, -200, -50, -50},
        {48000, 12000, -200, -55, -55},
        {48000, 20000, -200, -55, -55},
    };
    for (const point &p : table) {
        SCOPED_TRACE(testing::Message() << p.samprate << " Hz, tone " << p.hz << " Hz");
        const auto rs = design(dir::rx, p.samprate);
        const int calls = static_cast<int>(p.samprate / 100);  // 3.2 s of audio
        const stream s = run(*rs, calls, hostcosine(p.hz, p.samprate));
        const std::size_t from = s.firstofcall[3];
        const double gain = db(component(s.out, from, p.hz, fsint));
        EXPECT_GE(gain, p.mindb);
        EXPECT_LE(gain, p.maxdb);
        EXPECT_LE(db(component(s.out, from, -p.hz, fsint)), p.mirrordb);
    }
}

// The host sample is re + im: a component turning by -2 pi f / fsint becomes
// a tone at f, one turning the other way comes out at fsint - f instead.
TEST(Resampler, TransmitKeepsNegativeFrequencies) {
    for (unsigned samprate : {8000u, 48000u}) {
        for (int sign : {-1, +1}) {
            SCOPED_TRACE(testing::Message() << samprate << " Hz, sign " << sign);
            const auto rs = design(dir::tx, samprate);
            const stream s = run(*rs, 150, internaltone(1000, sign));
            std::vector<double> host;
            for (const cd &v : s.out) host.push_back(v.real() + v.imag());
            const std::size_t from = s.firstofcall[3];
            // A real tone of amplitude A has components A/2 at +f and -f.
            const double at1000 = 2 * component(host, from, 1000, samprate);
            const double atmirror = 2 * component(host, from, fsint - 1000, samprate);
            const double wanted = sign < 0 ? at1000 : atmirror;
            const double other = sign < 0 ? atmirror : at1000;
            EXPECT_NEAR(wanted, 0.45, 0.01);
            EXPECT_LT(db(other / wanted), -30.0);
        }
    }
}

// No phase of either bank sums to more than 1 in absolute value, the largest
// reaches it, and a zero band edge (the guarded limits) leaves every tap
// finite.
TEST(Resampler, DesignIsNormalisedAndFinite) {
    struct designcase {
        float ratio, lo, hi;
    };
    const auto rx8 = static_cast<float>(fsint / 8000);
    const auto rx48 = static_cast<float>(fsint / 48000);
    const designcase cases[] = {
        {rx8, static_cast<float>(0.1 * rx8), static_cast<float>(0.9 * rx8)},
        {rx48, static_cast<float>(0.1 * rx48), static_cast<float>(0.9 * rx48)},
        {static_cast<float>(8000 / fsint), 0.1f, 0.9f},
        {1.0f, 0.0f, 0.9f},
    };
    for (const designcase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ratio << " " << c.lo << " " << c.hi);
        auto rs = std::make_unique<resampler>();
        resamplerdesign(*rs, c.ratio, c.lo, c.hi);
        double largest = 0;
        for (const float *bank : {rs->rebank, rs->imbank})
            for (int p = 0; p < rsphases; ++p) {
                double sum = 0;
                for (int k = 0; k < rstaps; ++k) {
                    ASSERT_TRUE(std::isfinite(bank[p * rstaps + k]));
                    sum += std::fabs(bank[p * rstaps + k]);
                }
                EXPECT_LE(sum, 1.0 + 1e-6) << "phase " << p;
                largest = std::max(largest, sum);
            }
        EXPECT_NEAR(largest, 1.0, 1e-6);
    }
}

// The packed dot products agree with the documented evaluation in double,
// and the stream is continuous across calls and redesigns.
TEST(Resampler, MatchesPlainEvaluation) {
    for (dir d : {dir::rx, dir::tx}) {
        SCOPED_TRACE(d == dir::rx ? "rx" : "tx");
        auto rs = design(d, 11025);
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<cplx> out(maxcount(*rs));
        for (int c = 0; c < 40; ++c) {
            if (c == 20)  // a repeated init keeps the history, restarts the phase
                rs = [&] {
                    auto again = std::make_unique<resampler>(*rs);
                    resamplerdesign(*again, 1 / rs->rsstep, 0, 0.9f);
                    return again;
                }();
            cplx in[rsblock];
            for (cplx &v : in) v = cplx{u(gen), u(gen)};
            // Reference: shift, then produce/consume with float phase steps.
            std::vector<float> re(rs->rehist + rsblock, rs->rehist + rshistlen);
            std::vector<float> im(rs->imhist + rsblock, rs->imhist + rshistlen);
            for (const cplx &v : in) {
                re.push_back(v.re);
                im.push_back(v.im);
            }
            std::vector<cd> want;
            float phase = rs->rsphase;
            for (int n = 0; n < rsblock;) {
                if (phase >= 1.0f) {
                    phase -= 1.0f;
                    ++n;
                    continue;
                }
                const int r = rsphases - 1 - static_cast<int>(phase * rsphases);
                cd acc = 0;
                for (int j = 0; j < rstaps; ++j)
                    acc += cd(static_cast<double>(re[static_cast<std::size_t>(n + j)]) *
                                  rs->rebank[r * rstaps + j],
                              static_cast<double>(im[static_cast<std::size_t>(n + j)]) *
                                  rs->imbank[r * rstaps + j]);
                want.push_back(acc);
                phase += rs->rsstep;
            }

            const uint32_t n = resample(*rs, in, out.data());
            ASSERT_EQ(n, want.size()) << "call " << c;
            EXPECT_EQ(rs->rsphase, phase);
            for (uint32_t i = 0; i < n; ++i) {
                EXPECT_NEAR(out[i].re, want[i].real(), 2e-7) << "call " << c << " out " << i;
                EXPECT_NEAR(out[i].im, want[i].imag(), 2e-7) << "call " << c << " out " << i;
            }
        }
    }
}

}  // namespace
