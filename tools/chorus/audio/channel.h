// Radio channel simulator: what happens to modem audio between one sound
// card and another over an HF link. Usable in-process on float blocks
// (full scale ±1) or int16 blocks, reproducible from a seed.
//
// The stages, in the order a sample passes them:
//   1. clock offset: resampling by 1 + ppm·1e-6 (libsamplerate, best sinc);
//   2. analytic signal: liquid-dsp FIR Hilbert transform (firhilbf), only
//      when stage 3 or 4 is on;
//   3. two-path fading: y(t) = g1(t)·a(t) + g2(t)·a(t − τ), g1 and g2
//      independent complex Gaussian processes of mean power 1/2 each with a
//      Gaussian Doppler spectrum;
//   4. frequency offset: y(t)·e^{j2π·offset·t} (liquid-dsp oscillator), and
//      the real part taken back;
//   5. white Gaussian noise at the set S/N in 3000 Hz.
// docs/channel.md gives the definitions with examples.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace chorus {

// Two-path fading profiles: both paths of equal mean power.
enum class Fading { none, moderate, poor };

struct FadingProfile {
    double delay_s;    // differential delay of the second path, seconds
    double spread_hz;  // two-sided Doppler spread (twice the standard deviation
                       // of the Gaussian Doppler spectrum), Hz
};

// none: {0, 0}; moderate: {1 ms, 0.5 Hz}; poor: {2 ms, 1 Hz}.
FadingProfile fading_profile(Fading f);
// "none", "moderate", "poor" (lower case); nullopt for anything else.
std::optional<Fading> parse_fading(std::string_view name);
const char *fading_name(Fading f);

// The noise bandwidth in which S/N is stated, Hz.
inline constexpr double noise_bandwidth_hz = 3000.0;

struct ChannelOptions {
    double rate = 8000.0;          // sample rate in Hz, of input and output
    std::optional<double> snr_db;  // S/N in 3000 Hz; no noise when empty
    // Signal power P as mean square in full-scale units (a sine of amplitude A
    // has A²/2). Required by Channel when snr_db is set; apply_channel()
    // measures it with active_power() when left at 0.
    double signal_power = 0.0;
    double offset_hz = 0.0;  // added to every frequency, Hz
    double ppm = 0.0;        // output samples per input sample: clock_ratio(ppm)
    Fading fading = Fading::none;
    std::uint64_t seed = 1;  // noise and fading draws; same seed, same output
};

// Output samples per input sample of a channel whose clock runs ppm parts
// per million fast.
constexpr double clock_ratio(double ppm) {
    return 1.0 + ppm * 1e-6;
}

// 16-bit samples as floats: full scale, 2^15, maps to 1.
inline constexpr float pcm_full_scale = 32768.0f;
float from_pcm(std::int16_t v);
// Rounds back to 16 bits, saturating at full scale and counting the samples
// that had to be clipped.
std::int16_t to_pcm(float v, std::uint64_t &clipped);

// Limits checked by Channel's constructor.
inline constexpr double min_rate_hz = 1000.0;
inline constexpr double max_rate_hz = 768000.0;
inline constexpr double max_ppm = 10000.0;  // 1 %, far beyond any sound card

// Full-band variance (mean square) of the noise that gives S/N snr_db in
// 3000 Hz against signal power P at sample rate fs:
//   P / 10^(snr_db/10) × (fs/2) / 3000.
double noise_variance(double signal_power, double snr_db, double rate);

// Average power of the active parts of x: x is cut into consecutive blocks
// of round(rate × 0.010) samples (the last block may be shorter); a block is
// active when its mean square is at least 1/100 of the largest block's (within
// 20 dB of the loudest); the result is the sum of x² over the active blocks
// divided by the number of samples in them. 0 for an empty or silent input.
// Silence before, between and after transmissions thus does not dilute P.
double active_power(std::span<const float> x, double rate);

// A streaming channel. Input may come in blocks of any size; the output
// follows with the same alignment as the input: sample n of the output is
// sample n of the input (divided in time by 1 + ppm·1e-6 when ppm is set),
// the analytic stage's filter delay being removed. After finish() the whole
// output has exactly round(N × (1 + ppm·1e-6)) samples for N input samples.
class Channel {
public:
    // Throws std::invalid_argument naming the bad parameter: rate outside
    // [min_rate_hz, max_rate_hz], non-finite values, |offset| >= rate/2,
    // |ppm| > max_ppm, snr_db set without a positive signal_power.
    explicit Channel(const ChannelOptions &p);
    ~Channel();
    Channel(Channel &&) noexcept;
    Channel &operator=(Channel &&) noexcept;

    // Appends the output for in to out (possibly fewer or more samples than
    // in.size(): the resampler and the delay line hold some back).
    void process(std::span<const float> in, std::vector<float> &out);
    // Appends what is held back. process() after finish() throws std::logic_error.
    void finish(std::vector<float> &out);

    // int16 convenience: input x/32768; output rounded to nearest from
    // y·32768 and clipped to [-32768, 32767], each clipped sample counted.
    void process(std::span<const std::int16_t> in, std::vector<std::int16_t> &out);
    void finish(std::vector<std::int16_t> &out);
    std::uint64_t clipped() const;

    // Full-band noise variance in use (0 without noise).
    double noise_variance() const;
    // Delay of the analytic stage in samples at the rate (removed from the
    // output; 0 when the stage is off).
    unsigned analytic_delay() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whole buffers in one call. When p.snr_db is set and p.signal_power is 0,
// P = active_power(in, p.rate); a silent input then throws
// std::invalid_argument, since no noise level follows from it.
std::vector<float> apply_channel(std::span<const float> in, ChannelOptions p);
// int16: P is measured on in/32768; *clipped receives the clipped count.
std::vector<std::int16_t> apply_channel(std::span<const std::int16_t> in, ChannelOptions p,
                                        std::uint64_t *clipped = nullptr);

}  // namespace chorus
