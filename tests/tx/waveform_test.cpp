// The transmitted audio itself, measured at 8000 Hz and 2500 bit/s: levels,
// tune tones, preamble reversals, and an independent DQPSK demodulation of
// every data-tone symbol.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "coding/blockcodes.h"
#include "coding/interleaver.h"
#include "tx/sequencer.h"
#include "tx/txharness.h"

namespace {

using txtest::bytesource;
using txtest::hoprecord;
using txtest::modulator;
using txtest::txconfig;
using cd = std::complex<double>;

constexpr double pi = std::numbers::pi;
constexpr double fs = 8000.0;
// At 8000 Hz a hop of 32 internal samples is 96 host samples.
constexpr double hostperinternal = 3.0;
// The transmit resampler's prototype is centred 2047.5 of its 4096 taps at
// 64 taps per input, about 32 inputs back from the newest input it reads,
// which is itself one before the one being consumed: host sample m carries
// internal time m / 3 - 32.99.
constexpr double rsdelay = 33.0 - 0.5 / 64.0;

// Host sample at internal time tau of a transmission started on a fresh
// modulator.
double hostindex(double tau) {
    return (tau + rsdelay) * hostperinternal;
}
// Centre of the symbol synthesised in hop h: its 64 samples start at 32 h.
double symbolcentre(size_t h) {
    return 32.0 * static_cast<double>(h) + 31.5;
}

// The data window's cosine series, continuous in t (internal samples from
// the symbol centre): as analysis window it rejects the neighbouring
// symbols and tones, a matched filter for the 50 % overlapped symbols.
double datawindow(double t) {
    static const double a[9] = {0.3735346,   0.5666382,  0.1943616,  -0.06777465, -0.0940461,
                                -0.01705343, 0.02536151, 0.01323943, -0.00416208};
    if (std::abs(t) >= 32.0) return 0.0;
    double w = 0.0;
    for (int k = 0; k < 9; ++k) w += a[k] * std::cos(k * t * pi / 32.0);
    return w;
}

// Complex amplitude at f Hz around internal time centre, with the phase
// referred to the start of the audio so that a steady tone keeps its phase
// from symbol to symbol. Analysed at +f, the phase turns with the tone's
// coefficient.
cd tonephase(const std::vector<int16_t> &x, double centre, double f) {
    const auto first = static_cast<long>(std::ceil(hostindex(centre - 32.0)));
    const auto last = static_cast<long>(std::floor(hostindex(centre + 32.0)));
    cd acc = 0.0;
    for (long m = std::max(first, 0L); m <= last && m < static_cast<long>(x.size()); ++m) {
        const double t = static_cast<double>(m) / hostperinternal - rsdelay - centre;
        acc += static_cast<double>(x[static_cast<size_t>(m)]) * datawindow(t) *
               std::polar(1.0, 2.0 * pi * f * static_cast<double>(m) / fs);
    }
    return acc;
}

double tonefreq(int t) {
    return 500.0 + 125.0 * t;
}
double tunefreq(int i) {
    return 625.0 + 500.0 * i;
}

double wrap(double a) {
    return std::remainder(a, 2.0 * pi);
}

size_t firsthop(const std::vector<hoprecord> &hops, txhandlerfn phase) {
    return static_cast<size_t>(
        std::find_if(hops.begin(), hops.end(), [&](auto &h) { return h.phase == phase; }) -
        hops.begin());
}

TEST(Waveform, RandomDataNeverNeedsClipping) {
    double peak = 0.0;
    for (const char *fec : {"0", "1", "2", "3"}) {
        for (const unsigned rate : {8000u, 48000u}) {
            SCOPED_TRACE(std::string("fectype ") + fec + " at " + std::to_string(rate));
            bytesource src;
            src.data = txtest::randombytes(rate == 8000 ? 6000 : 1500, 11);
            modulator m({"", "", fec, "", ""}, rate, src);
            std::vector<float> pairs;
            m.transmission(nullptr, &pairs);
            float p = 0.0f;
            for (const float v : pairs) p = std::max(p, std::abs(v));
            EXPECT_LT(p, 0.86f);
            EXPECT_GT(p, 0.1f);  // the audio is there at all
            peak = std::max(peak, static_cast<double>(p));
        }
    }
    RecordProperty("peak_abs_re_plus_im", std::to_string(peak));
}

TEST(Waveform, TuneTonesAreSteadySines) {
    bytesource src;
    modulator m({}, 8000, src);
    std::vector<int16_t> audio;
    m.transmission(&audio);
    // Symbols 2..29 of the 32 tune symbols: 28 hops of 96 samples, an
    // integer number of cycles of every tune tone.
    const auto first = static_cast<size_t>(hostindex(32.0 * 2));
    const size_t len = 28 * 96;
    ASSERT_LE(first + len, audio.size());
    std::vector<double> residual(audio.begin() + static_cast<long>(first),
                                 audio.begin() + static_cast<long>(first + len));
    double power = 0.0;
    for (const double v : residual) power += v * v;
    std::vector<double> amplitude;
    for (int i = 0; i < 4; ++i) {
        cd c = 0.0;
        for (size_t n = 0; n < len; ++n)
            c += residual[n] * std::polar(1.0, -2.0 * pi * tunefreq(i) * double(n) / fs);
        c *= 2.0 / static_cast<double>(len);
        amplitude.push_back(std::abs(c));
        for (size_t n = 0; n < len; ++n)
            residual[n] -= std::real(c * std::polar(1.0, 2.0 * pi * tunefreq(i) * double(n) / fs));
    }
    double rest = 0.0;
    for (const double v : residual) rest += v * v;
    // Four sines of constant amplitude and phase account for the signal;
    // what remains (2e-4 of the power) is the resampler's interpolation in
    // steps of 1/64 input sample.
    EXPECT_LT(rest / power, 1e-3);
    const auto [lo, hi] = std::minmax_element(amplitude.begin(), amplitude.end());
    EXPECT_GT(*lo, 1000.0);
    EXPECT_LT(*hi / *lo, 1.05);
}

TEST(Waveform, PreambleReversesEveryTuneToneEachSymbol) {
    bytesource src;
    modulator m({"", "", "", "8", "16"}, 8000, src);
    std::vector<int16_t> audio;
    const std::vector<hoprecord> hops = m.transmission(&audio);
    const size_t pre = firsthop(hops, txpreamble);
    const size_t sync = firsthop(hops, txsync);
    ASSERT_EQ(pre, 8u);
    for (size_t h = 1; h < sync; ++h) {
        for (int i = 0; i < 4; ++i) {
            const cd now = tonephase(audio, symbolcentre(h), tunefreq(i));
            const cd before = tonephase(audio, symbolcentre(h - 1), tunefreq(i));
            const double want = h < pre ? 0.0 : pi;
            EXPECT_NEAR(std::abs(wrap(std::arg(now * std::conj(before)) - want)), 0.0, 0.05)
                << "hop " << h << " tune tone " << i;
        }
    }
}

// What the receiver should find on the tones: the host's bits split LSB
// first into words, encoded and interleaved after two zero reference
// symbols, then zero flush words, built here from the coding functions.
std::vector<std::array<uint32_t, 2>> expectedwords(const std::vector<uint8_t> &bytes, int fectype,
                                                   int depth, size_t datasymbols,
                                                   size_t flushsymbols) {
    const blockcode code{fectype, wordbitsfor(fectype)};
    interleaver il{};
    il.depth = depth;
    ilvreset(il);
    size_t bit = 0;
    const auto nextword = [&] {
        uint32_t w = 0;
        for (uint32_t i = 0; i < code.wordbits && bit < 8 * bytes.size(); ++i, ++bit)
            w |= static_cast<uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1) << i;
        return fecencode(code, w);
    };
    std::vector<std::array<uint32_t, 2>> words;
    const auto push = [&](uint32_t w0, uint32_t w1) {
        const uint32_t i0 = interleave(il, w0);
        words.push_back({i0, interleave(il, w1)});
    };
    for (int s = 0; s < 2; ++s) push(0, 0);
    for (size_t s = 0; s < datasymbols; ++s) {
        const uint32_t w0 = nextword();
        push(w0, nextword());
    }
    for (size_t s = 0; s < flushsymbols; ++s) push(0, 0);
    return words;
}

// Two bits back from a phase step in quarter turns (Gray map).
uint32_t stepbits(int g) {
    static const uint32_t d[4] = {3, 2, 0, 1};
    return d[g & 3];
}

TEST(Waveform, PlainDftRecoversTheMappedWords) {
    struct democase {
        const char *name;
        txconfig cfg;
        int fectype, depth;
        size_t bytes;
        bool restart;  // modinit in the middle of a flush first
    };
    // An odd depth tells word 0 from word 1 in the interleaver's order; a
    // re-init while the ring still holds bits shows a ring not cleared for
    // the next transmission.
    const democase cases[] = {
        {"fectype 0", {"", "", "0", "4", "16"}, 0, 8, 60, false},
        {"fectype 1", {"", "5", "1", "4", "16"}, 1, 5, 60, false},
        {"fectype 2", {"", "16", "2", "4", "16"}, 2, 16, 60, false},
        {"fectype 3", {"", "", "3", "4", "16"}, 3, 8, 60, false},
        {"depth 0", {"", "0", "3", "4", "16"}, 3, 0, 30, false},
        {"no data", {"", "1", "1", "4", "16"}, 1, 1, 0, false},
        {"restart", {"", "3", "0", "4", "16"}, 0, 3, 0, true},
    };
    double worst = 0.0;
    for (const democase &c : cases) {
        SCOPED_TRACE(c.name);
        bytesource src;
        src.data = txtest::randombytes(c.restart ? 40 : c.bytes, 5);
        modulator m(c.cfg, 8000, src);
        if (c.restart) {
            while (m.hop().phase != txflush) {}
            modinit(&m.state(), 8000);
            src.data.clear();
        }
        // Audio from the start of a transmission: after a re-init the
        // resampler's timing starts afresh, as on a new instance.
        std::vector<int16_t> audio;
        const std::vector<hoprecord> hops = m.transmission(&audio);
        const size_t sync = firsthop(hops, txsync);
        const size_t data = firsthop(hops, txdata);
        const size_t flush = firsthop(hops, txflush);
        const size_t fill = firsthop(hops, txfill);
        const size_t tail = firsthop(hops, txtail);
        const auto want = expectedwords(src.data, c.fectype, c.depth, flush - data, fill - flush);
        ASSERT_EQ(want.size(), fill - sync);

        std::vector<cd> prev(15);
        for (int t = 0; t < 15; ++t) prev[t] = tonephase(audio, symbolcentre(sync), tonefreq(t));
        // The first reference symbol steps from a reference that never went
        // on air, so the comparison starts with the second.
        for (size_t h = sync + 1; h < tail; ++h) {
            const bool isfill = h >= fill;
            const double offset = isfill ? pi / 4 : 0.0;
            std::array<uint32_t, 2> got = {0, 0};
            for (int t = 0; t < 15; ++t) {
                const cd now = tonephase(audio, symbolcentre(h), tonefreq(t));
                const double step = wrap(std::arg(now * std::conj(prev[t])) - offset);
                const double g = std::round(step / (pi / 2));
                worst = std::max(worst, std::abs(step - g * pi / 2));
                const uint32_t d = stepbits(static_cast<int>(g));
                got[0] |= (d >> 1) << t;
                got[1] |= (d & 1) << t;
                prev[t] = now;
            }
            const std::array<uint32_t, 2> expect = isfill ? hops[h].words : want[h - sync];
            EXPECT_EQ(got[0], expect[0]) << "hop " << h;
            EXPECT_EQ(got[1], expect[1]) << "hop " << h;
        }
    }
    // A clean channel: the steps come out within a small fraction of the
    // 45 degrees a decision could tolerate.
    EXPECT_LT(worst, 5.0 * pi / 180.0);
    RecordProperty("worst_step_error_deg", std::to_string(worst * 180.0 / pi));
}

}  // namespace
