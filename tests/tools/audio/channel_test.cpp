// Channel simulator: each impairment measured on its output the way a
// receiver would see it, against its definition in docs/channel.md.
#include "audio/channel.h"

#include <gtest/gtest.h>

// <complex> before liquid.h makes liquid's complex type std::complex<float>.
#include <complex>

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace chorus {
namespace {

constexpr double kPi = std::numbers::pi;

std::vector<float> tone(double f, double amplitude, std::size_t n, double rate) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] =
            static_cast<float>(amplitude * std::cos(2.0 * kPi * f * static_cast<double>(i) / rate));
    }
    return x;
}

// Complex amplitude of the component at f over [begin, begin + count), with
// the phase referred to sample 0: a steady tone at exactly f gives the same
// value in every window.
std::complex<double> amplitude_at(const std::vector<float> &x, std::size_t begin, std::size_t count,
                                  double f, double rate) {
    std::complex<double> sum;
    for (std::size_t i = begin; i < begin + count; ++i) {
        sum += double{x[i]} * std::polar(1.0, -2.0 * kPi * f * static_cast<double>(i) / rate);
    }
    return 2.0 * sum / static_cast<double>(count);
}

// Frequency of the tone near `guess`: the phase that it gains against guess
// between two adjacent 0.25 s windows (unambiguous within ±2 Hz).
double measure_frequency(const std::vector<float> &x, std::size_t begin, double guess,
                         double rate) {
    const auto len = static_cast<std::size_t>(rate / 4.0);
    const auto a = amplitude_at(x, begin, len, guess, rate);
    const auto b = amplitude_at(x, begin + len, len, guess, rate);
    return guess + std::arg(b / a) / (2.0 * kPi * 0.25);
}

// Mean square of x limited to |f| < 3000 Hz: averaged periodograms.
double power_in_3000hz(const std::vector<float> &x, double rate) {
    constexpr unsigned n = 1024;
    std::vector<std::complex<float>> in(n), out(n);
    fftplan plan = fft_create_plan(n, in.data(), out.data(), LIQUID_FFT_FORWARD, 0);
    double sum = 0.0;
    std::size_t blocks = 0;
    for (std::size_t start = 0; start + n <= x.size(); start += n, ++blocks) {
        for (unsigned i = 0; i < n; ++i) in[i] = x[start + i];
        fft_execute(plan);
        for (unsigned k = 0; k < n; ++k) {
            const double f = (k <= n / 2 ? k : static_cast<double>(k) - n) * rate / n;
            if (std::fabs(f) < 3000.0) sum += std::norm(out[k]);
        }
    }
    fft_destroy_plan(plan);
    return sum / (double{n} * n * static_cast<double>(blocks));
}

double db(double ratio) {
    return 10.0 * std::log10(ratio);
}

std::vector<float> difference(const std::vector<float> &a, const std::vector<float> &b) {
    std::vector<float> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

double mean_square(const std::vector<float> &x) {
    double s = 0.0;
    for (float v : x) s += double{v} * v;
    return s / static_cast<double>(x.size());
}

// --- noise -----------------------------------------------------------------

struct SnrCase {
    double rate;
    double snr_db;
};

class ChannelNoise : public ::testing::TestWithParam<SnrCase> {};

// With no other impairment, out − in is the noise alone; its power within
// 3000 Hz against the tone's power is the S/N that was asked for.
TEST_P(ChannelNoise, SnrIn3000HzMatchesTheSetting) {
    const auto [rate, snr_db] = GetParam();
    const double amplitude = 0.25;
    const auto x = tone(1000.0, amplitude, static_cast<std::size_t>(rate * 8), rate);
    ChannelOptions p;
    p.rate = rate;
    p.snr_db = snr_db;
    p.signal_power = amplitude * amplitude / 2;
    Channel channel(p);
    std::vector<float> y;
    channel.process(x, y);
    channel.finish(y);
    ASSERT_EQ(y.size(), x.size());
    const auto noise = difference(y, x);
    EXPECT_NEAR(db(p.signal_power / power_in_3000hz(noise, rate)), snr_db, 0.1);
    EXPECT_NEAR(mean_square(noise) / noise_variance(p.signal_power, snr_db, rate), 1.0, 0.02);
    EXPECT_DOUBLE_EQ(channel.noise_variance(), noise_variance(p.signal_power, snr_db, rate));
}

INSTANTIATE_TEST_SUITE_P(Rates, ChannelNoise,
                         ::testing::Values(SnrCase{8000, 10.0}, SnrCase{8000, -6.0},
                                           SnrCase{11025, 3.0}, SnrCase{48000, 25.0}),
                         [](const auto &test) {
                             return "rate" + std::to_string(std::lround(test.param.rate)) + "_snr" +
                                    (test.param.snr_db < 0 ? "minus" : "") +
                                    std::to_string(std::lround(std::fabs(test.param.snr_db)));
                         });

TEST(ChannelNoise, FormulaScalesWithRateAndSnr) {
    // At 6000 Hz the full band is the 3000 Hz band: variance = P / SNR.
    EXPECT_DOUBLE_EQ(noise_variance(0.5, 0.0, 6000.0), 0.5);
    EXPECT_NEAR(noise_variance(0.5, 10.0, 6000.0), 0.05, 1e-15);
    EXPECT_NEAR(noise_variance(0.5, 10.0, 48000.0), 0.4, 1e-14);
}

// Silence around a transmission does not count into the signal power, so
// the same transmission gets the same noise however much silence it has.
TEST(ChannelNoise, MeasuredPowerIgnoresSilenceAroundTheSignal) {
    const double rate = 8000.0;
    const double amplitude = 0.4;
    std::vector<float> x(8000, 0.0f);
    const auto burst = tone(1500.0, amplitude, 40000, rate);
    x.insert(x.end(), burst.begin(), burst.end());
    x.resize(x.size() + 16000, 0.0f);
    ChannelOptions p;
    p.rate = rate;
    p.snr_db = 6.0;
    const auto noise = difference(apply_channel(x, p), x);
    EXPECT_NEAR(db(amplitude * amplitude / 2 / power_in_3000hz(noise, rate)), 6.0, 0.1);
}

TEST(ChannelNoise, ActivePower) {
    const double rate = 8000.0;
    EXPECT_EQ(active_power({}, rate), 0.0);
    EXPECT_EQ(active_power(std::vector<float>(5000, 0.0f), rate), 0.0);

    // A burst of 10 blocks between silences; a floor 40 dB down does not count.
    std::vector<float> x = tone(1000.0, 0.001, 4000, rate);
    const auto burst = tone(1000.0, 0.1, 800, rate);
    std::copy(burst.begin(), burst.end(), x.begin() + 1600);
    EXPECT_NEAR(active_power(x, rate), 0.005, 1e-6);

    // Quieter parts within 20 dB of the loudest count: 0.5 and 0.25 amplitude
    // halves average to (0.125 + 0.03125) / 2.
    auto two = tone(1000.0, 0.5, 1600, rate);
    for (std::size_t i = 800; i < two.size(); ++i) two[i] *= 0.5f;
    EXPECT_NEAR(active_power(two, rate), 0.078125, 1e-6);
}

// --- frequency offset ------------------------------------------------------

class ChannelOffset : public ::testing::TestWithParam<double> {};

// A tone at f leaves at f + offset with its amplitude, nothing stays at f and
// the mirror image at f − offset is far down. Offsets are multiples of 0.25 Hz
// so that the 4 s analysis window separates f, f + offset and f − offset.
TEST_P(ChannelOffset, ToneMovesByTheOffset) {
    const double offset = GetParam();
    const double rate = 8000.0;
    const double f = 1200.0;
    const auto x = tone(f, 0.5, 40000, rate);
    ChannelOptions p;
    p.rate = rate;
    p.offset_hz = offset;
    const auto y = apply_channel(x, p);
    ASSERT_EQ(y.size(), x.size());
    EXPECT_NEAR(measure_frequency(y, 4000, f + offset, rate), f + offset, 1e-3);
    EXPECT_NEAR(std::abs(amplitude_at(y, 4000, 32000, f + offset, rate)), 0.5, 0.005);
    EXPECT_LT(std::abs(amplitude_at(y, 4000, 32000, f, rate)), 1e-3);
    EXPECT_LT(std::abs(amplitude_at(y, 4000, 32000, f - offset, rate)), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Offsets, ChannelOffset, ::testing::Values(37.5, -120.25, 0.25, 400.0));

// The analytic stage's filter delay is taken out: a burst starts in the
// output where it starts in the input, and the output keeps the input length.
TEST(ChannelOffset, OutputStaysAlignedWithInput) {
    const double rate = 8000.0;
    std::vector<float> x(2000, 0.0f);
    const auto burst = tone(1000.0, 0.5, 2000, rate);
    x.insert(x.end(), burst.begin(), burst.end());
    x.resize(6000, 0.0f);
    ChannelOptions p;
    p.rate = rate;
    p.offset_hz = 100.0;
    p.fading = Fading::moderate;
    Channel channel(p);
    EXPECT_GT(channel.analytic_delay(), 0u);
    std::vector<float> y;
    // Fewer samples than the filter delay in the first call.
    channel.process(std::span(x).first(10), y);
    channel.process(std::span(x).subspan(10), y);
    channel.finish(y);
    ASSERT_EQ(y.size(), x.size());
    auto energy = [&](std::size_t a, std::size_t b) {
        return mean_square(
            std::vector<float>(y.begin() + static_cast<long>(a), y.begin() + static_cast<long>(b)));
    };
    const double inside = energy(2100, 3900);
    EXPECT_GT(inside, 1e-4);
    EXPECT_LT(energy(0, 1900), 1e-4 * inside);
    EXPECT_LT(energy(4100, 6000), 1e-4 * inside);
}

// --- clock offset ----------------------------------------------------------

class ChannelPpm : public ::testing::TestWithParam<double> {};

// 1 + ppm·1e-6 output samples per input sample: the length grows by that
// ratio and a tone's frequency, counted in output samples, shrinks by it.
TEST_P(ChannelPpm, LengthAndFrequencyScale) {
    const double ppm = GetParam();
    const double rate = 8000.0;
    const double f = 1000.0;
    const std::size_t n = 40000;
    const auto x = tone(f, 0.5, n, rate);
    ChannelOptions p;
    p.rate = rate;
    p.ppm = ppm;
    // Streaming in uneven blocks, as a pipe delivers them.
    Channel channel(p);
    std::vector<float> y;
    for (std::size_t start = 0; start < n; start += 777) {
        channel.process(std::span(x).subspan(start, std::min<std::size_t>(777, n - start)), y);
    }
    channel.finish(y);
    const double ratio = 1.0 + ppm * 1e-6;
    EXPECT_EQ(y.size(), static_cast<std::size_t>(std::llround(static_cast<double>(n) * ratio)));
    EXPECT_NEAR(measure_frequency(y, 8000, f / ratio, rate), f / ratio, 1e-3);
    EXPECT_NEAR(std::abs(amplitude_at(y, 8000, 8000, f / ratio, rate)), 0.5, 0.005);
}

INSTANTIATE_TEST_SUITE_P(Ppm, ChannelPpm, ::testing::Values(500.0, -300.0, 5000.0));

// --- fading ----------------------------------------------------------------

// Power of the tone at f in consecutive 20 ms windows (f a multiple of 50 Hz,
// so that other such tones do not leak in).
std::vector<double> window_powers(const std::vector<float> &y, double f, double rate) {
    const auto len = static_cast<std::size_t>(rate * 0.02);
    std::vector<std::complex<double>> ref(len);
    for (std::size_t i = 0; i < len; ++i) {
        ref[i] = std::polar(2.0 / static_cast<double>(len),
                            -2.0 * kPi * f * static_cast<double>(i) / rate);
    }
    std::vector<double> p;
    for (std::size_t start = 0; start + len <= y.size(); start += len) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < len; ++i) sum += double{y[start + i]} * ref[i];
        p.push_back(std::norm(sum));
    }
    return p;
}

double mean(const std::vector<double> &v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Normalised autocovariance of v at lag (in elements).
double autocovariance(const std::vector<double> &v, std::size_t lag) {
    const double m = mean(v);
    double c0 = 0.0, c = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) c0 += (v[i] - m) * (v[i] - m);
    for (std::size_t i = 0; i + lag < v.size(); ++i) c += (v[i] - m) * (v[i + lag] - m);
    return c / c0 * static_cast<double>(v.size()) / static_cast<double>(v.size() - lag);
}

double correlation(const std::vector<double> &a, const std::vector<double> &b) {
    const double ma = mean(a), mb = mean(b);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

class ChannelFading : public ::testing::TestWithParam<Fading> {};

// A steady tone through the channel: its power is Rayleigh distributed around
// the input power, and the power's autocovariance follows
// exp(−4π²σ²Δ²) of a Gaussian Doppler spectrum with σ = spread/2.
TEST_P(ChannelFading, PowerFadesAtTheDopplerRateAndKeepsItsMean) {
    const Fading fading = GetParam();
    const double rate = 1000.0;  // low rate keeps 800 s of fading cheap
    const double f = 250.0;
    const double amplitude = 0.3;
    ChannelOptions p;
    p.rate = rate;
    p.fading = fading;
    p.seed = 7;
    const auto y = apply_channel(tone(f, amplitude, static_cast<std::size_t>(rate * 800), rate), p);
    const auto power = window_powers(y, f, rate);
    const double m = mean(power);
    EXPECT_NEAR(m / (amplitude * amplitude), 1.0, 0.08);

    // Rayleigh: P(power < 0.1 × mean) = 1 − e^−0.1 = 0.095.
    const auto deep =
        std::count_if(power.begin(), power.end(), [&](double v) { return v < 0.1 * m; });
    EXPECT_NEAR(static_cast<double>(deep) / static_cast<double>(power.size()), 0.095, 0.03);

    const double sigma = fading_profile(fading).spread_hz / 2.0;
    for (double expected : {0.8, 0.5, 0.2}) {
        const double lag_s = std::sqrt(-std::log(expected)) / (2.0 * kPi * sigma);
        const auto lag = static_cast<std::size_t>(std::lround(lag_s / 0.02));
        EXPECT_NEAR(autocovariance(power, lag), expected, 0.1)
            << fading_name(fading) << " at " << lag_s << " s";
    }
}

// Two paths of equal power, independent, τ apart: tones 1/τ apart see the same
// channel (power correlation 1), tones 1/(2τ) apart see g1 + g2 and g1 − g2,
// which are independent (correlation 0).
TEST_P(ChannelFading, TwoPathsSpacedByTheDifferentialDelay) {
    const Fading fading = GetParam();
    const double rate = 3000.0;
    const double tau = fading_profile(fading).delay_s;
    const double f1 = 300.0;  // both tones well inside (100 Hz, rate/2 − 100 Hz)
    const auto n = static_cast<std::size_t>(rate * 200);
    for (const auto &[spacing, expected, tolerance] :
         {std::tuple{1.0 / tau, 1.0, 0.05}, std::tuple{0.5 / tau, 0.0, 0.15}}) {
        auto x = tone(f1, 0.3, n, rate);
        const auto second = tone(f1 + spacing, 0.3, n, rate);
        for (std::size_t i = 0; i < n; ++i) x[i] += second[i];
        ChannelOptions p;
        p.rate = rate;
        p.fading = fading;
        p.seed = 11;
        const auto y = apply_channel(x, p);
        EXPECT_NEAR(correlation(window_powers(y, f1, rate), window_powers(y, f1 + spacing, rate)),
                    expected, tolerance)
            << fading_name(fading) << " tones " << spacing << " Hz apart";
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ChannelFading, ::testing::Values(Fading::moderate, Fading::poor),
                         [](const auto &test) { return std::string(fading_name(test.param)); });

TEST(ChannelFadingNames, ParseAndProfiles) {
    for (Fading f : {Fading::none, Fading::moderate, Fading::poor}) {
        EXPECT_EQ(parse_fading(fading_name(f)), f);
    }
    EXPECT_FALSE(parse_fading("Moderate"));
    EXPECT_FALSE(parse_fading(""));
    EXPECT_DOUBLE_EQ(fading_profile(Fading::moderate).delay_s, 0.001);
    EXPECT_DOUBLE_EQ(fading_profile(Fading::moderate).spread_hz, 0.5);
    EXPECT_DOUBLE_EQ(fading_profile(Fading::poor).delay_s, 0.002);
    EXPECT_DOUBLE_EQ(fading_profile(Fading::poor).spread_hz, 1.0);
}

// --- seeds, streaming, int16, errors --------------------------------------

ChannelOptions everything_on(std::uint64_t seed) {
    ChannelOptions p;
    p.rate = 8000.0;
    p.snr_db = 5.0;
    p.signal_power = 0.02;
    p.offset_hz = -35.0;
    p.ppm = 120.0;
    p.fading = Fading::poor;
    p.seed = seed;
    return p;
}

TEST(ChannelSeed, SameSeedSameOutputOtherSeedOtherOutput) {
    const auto x = tone(1400.0, 0.2, 16000, 8000.0);
    const auto a = apply_channel(x, everything_on(1));
    EXPECT_EQ(apply_channel(x, everything_on(1)), a);
    const auto b = apply_channel(x, everything_on(2));
    ASSERT_EQ(b.size(), a.size());
    EXPECT_GT(mean_square(difference(a, b)), 0.1 * mean_square(a));
}

// Block boundaries do not matter: any split of the input gives the output of
// one call, sample for sample.
TEST(ChannelSeed, StreamingInBlocksEqualsOneCall) {
    const auto x = tone(1400.0, 0.2, 16000, 8000.0);
    const auto whole = apply_channel(x, everything_on(3));
    Channel channel(everything_on(3));
    std::vector<float> y;
    std::size_t start = 0;
    for (std::size_t len : {1u, 0u, 5u, 300u, 4096u, 17u, 9000u}) {
        len = std::min(len, x.size() - start);
        channel.process(std::span(x).subspan(start, len), y);
        start += len;
    }
    channel.process(std::span(x).subspan(start), y);
    channel.finish(y);
    EXPECT_EQ(y, whole);
    EXPECT_THROW(channel.process(std::span(x).first(1), y), std::logic_error);
}

TEST(ChannelInt16, CleanChannelIsTransparentAndClippingIsCounted) {
    std::vector<std::int16_t> x;
    for (int v : {0, 1, -1, 32767, -32768, 12345, -20000})
        x.push_back(static_cast<std::int16_t>(v));
    std::uint64_t clipped = 99;
    EXPECT_EQ(apply_channel(x, ChannelOptions{}, &clipped), x);
    EXPECT_EQ(clipped, 0u);

    // Full-scale square wave plus noise: about half the samples overshoot.
    std::vector<std::int16_t> loud(8000);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 4) % 2 ? 32767 : -32768;
    ChannelOptions p;
    p.snr_db = 10.0;
    Channel channel([&] {
        p.signal_power = 1.0;
        return p;
    }());
    std::vector<std::int16_t> y;
    channel.process(loud, y);
    channel.finish(y);
    ASSERT_EQ(y.size(), loud.size());
    EXPECT_GT(channel.clipped(), 3000u);
    EXPECT_LT(channel.clipped(), 5000u);
}

TEST(ChannelErrors, BadParametersAreRefused) {
    auto with = [](auto change) {
        ChannelOptions p;
        change(p);
        return p;
    };
    const std::vector<ChannelOptions> bad = {
        with([](ChannelOptions &p) { p.rate = 999.0; }),
        with([](ChannelOptions &p) { p.rate = NAN; }),
        with([](ChannelOptions &p) { p.rate = 1e6; }),
        with([](ChannelOptions &p) { p.snr_db = 10.0; }),  // no signal power
        with([](ChannelOptions &p) {
            p.snr_db = INFINITY;
            p.signal_power = 1.0;
        }),
        with([](ChannelOptions &p) { p.signal_power = -1.0; }),
        with([](ChannelOptions &p) { p.offset_hz = 4000.0; }),
        with([](ChannelOptions &p) { p.offset_hz = NAN; }),
        with([](ChannelOptions &p) { p.ppm = 10001.0; }),
        with([](ChannelOptions &p) { p.ppm = -INFINITY; }),
    };
    for (const auto &p : bad) EXPECT_THROW(Channel{p}, std::invalid_argument);

    // S/N on a silent input: no noise level follows from it.
    ChannelOptions p;
    p.snr_db = 10.0;
    EXPECT_THROW(apply_channel(std::vector<float>(1000, 0.0f), p), std::invalid_argument);
}

}  // namespace
}  // namespace chorus
