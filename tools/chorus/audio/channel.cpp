#include "audio/channel.h"
#include "base/error.h"

// <complex> before liquid.h makes liquid's complex type std::complex<float>.
#include <complex>

#include <liquid/liquid.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

namespace chorus {

namespace {

using cfloat = std::complex<float>;

// Fading gains are drawn at this rate and interpolated linearly to the audio
// rate. The Gaussian Doppler spectra (standard deviation at most 0.5 Hz) are
// below 1e-100 of their peak at 50 Hz, so nothing folds back, and linear
// interpolation across 10 ms changes a gain by less than 1e-3 of its size.
constexpr double gain_rate_hz = 100.0;
// The gain filter's impulse response is cut at ±4 standard deviations: the
// spectrum it shapes then differs from a Gaussian only below -70 dB.
constexpr double gain_span_sigmas = 4.0;

// The Hilbert transform's semi-length m grows with the rate so that its
// transition bands stay 100 Hz wide: with m = ceil(0.006 × rate) and 80 dB
// design attenuation the negative-frequency image of a component between
// 100 Hz and rate/2 − 100 Hz is 65 dB down or more (measured at 8000 Hz).
constexpr double hilbert_seconds = 0.006;
constexpr float hilbert_attenuation_db = 80.0f;

// Blocks of this length decide which parts of an input are active.
constexpr double active_block_seconds = 0.010;
constexpr double active_threshold = 0.01;  // 20 dB below the loudest block

struct FirfiltDeleter {
    void operator()(firfilt_crcf_s *q) const { firfilt_crcf_destroy(q); }
};
struct HilbertDeleter {
    void operator()(firhilbf_s *q) const { firhilbf_destroy(q); }
};
struct NcoDeleter {
    void operator()(nco_crcf_s *q) const { nco_crcf_destroy(q); }
};
struct SrcDeleter {
    void operator()(SRC_STATE *q) const { src_delete(q); }
};

// Normal deviates N(0, 1) by the Box–Muller method on a 64-bit Mersenne
// twister. Both are fully specified, so a seed gives the same numbers with
// any standard library; each stream gets its own engine, so the noise and the
// two fading paths do not depend on each other's consumption.
class Gauss {
public:
    Gauss(std::uint64_t seed, std::uint32_t stream) {
        std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                          stream};
        engine_.seed(seq);
    }

    double operator()() {
        if (have_spare_) {
            have_spare_ = false;
            return spare_;
        }
        // Uniform in (0, 1]: 53 random bits, never 0, so the logarithm is finite.
        const double u1 = static_cast<double>((engine_() >> 11) + 1) * 0x1.0p-53;
        const double u2 = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double theta = 2.0 * std::numbers::pi * u2;
        spare_ = r * std::sin(theta);
        have_spare_ = true;
        return r * std::cos(theta);
    }

private:
    std::mt19937_64 engine_;
    double spare_ = 0.0;
    bool have_spare_ = false;
};

// One fading path's complex gain: white complex Gaussian noise through a
// Gaussian FIR (liquid firfilt) at gain_rate_hz. The power spectrum
// exp(-f²/(2σ²)) with σ = spread/2 needs |H(f)| = exp(-f²/(4σ²)), whose
// impulse response is exp(-t²/(2s²)) with s = 1/(2√2·π·σ) seconds. Taps are
// scaled to unit energy so that the gain's mean power is exactly `power`.
class DopplerPath {
public:
    DopplerPath(double spread_hz, double rate, double power, Gauss gauss)
        : gauss_(gauss), step_(gain_rate_hz / rate), amplitude_(std::sqrt(power / 2.0)) {
        const double sigma = spread_hz / 2.0;
        const double s = 1.0 / (2.0 * std::numbers::sqrt2 * std::numbers::pi * sigma);
        const auto half = static_cast<int>(std::ceil(gain_span_sigmas * s * gain_rate_hz));
        std::vector<double> taps;
        double energy = 0.0;
        for (int k = -half; k <= half; ++k) {
            const double t = k / gain_rate_hz;
            taps.push_back(std::exp(-t * t / (2.0 * s * s)));
            energy += taps.back() * taps.back();
        }
        std::vector<float> h;
        for (double v : taps) h.push_back(static_cast<float>(v / std::sqrt(energy)));
        filter_.reset(firfilt_crcf_create(h.data(), static_cast<unsigned>(h.size())));
        // Fill the filter so that the process is stationary from the first sample.
        for (std::size_t k = 0; k < h.size(); ++k) draw();
        prev_ = draw();
        next_ = draw();
    }

    cfloat next() {
        const cfloat g = prev_ + (next_ - prev_) * static_cast<float>(frac_);
        frac_ += step_;
        if (frac_ >= 1.0) {
            frac_ -= 1.0;
            prev_ = next_;
            next_ = draw();
        }
        return g;
    }

private:
    cfloat draw() {
        // Real and imaginary parts N(0, power/2) each: mean |w|² = power.
        const cfloat w(static_cast<float>(amplitude_ * gauss_()),
                       static_cast<float>(amplitude_ * gauss_()));
        cfloat y;
        firfilt_crcf_execute_one(filter_.get(), w, &y);
        return y;
    }

    std::unique_ptr<firfilt_crcf_s, FirfiltDeleter> filter_;
    Gauss gauss_;
    double step_;
    double amplitude_;
    double frac_ = 0.0;
    cfloat prev_, next_;
};

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("channel: " + what);
}

void validate(const ChannelOptions &p) {
    require(std::isfinite(p.rate) && p.rate >= min_rate_hz && p.rate <= max_rate_hz,
            "sample rate must be between 1000 and 768000 Hz");
    require(!p.snr_db || std::isfinite(*p.snr_db), "S/N must be a finite number of dB");
    require(std::isfinite(p.signal_power) && p.signal_power >= 0.0,
            "signal power must be a finite, non-negative mean square");
    require(!p.snr_db || p.signal_power > 0.0, "S/N needs a positive signal power");
    require(std::isfinite(p.offset_hz) && std::fabs(p.offset_hz) < p.rate / 2.0,
            "frequency offset must be less than half the sample rate");
    require(std::isfinite(p.ppm) && std::fabs(p.ppm) <= max_ppm,
            "clock offset must be within ±10000 ppm");
}

}  // namespace

float from_pcm(std::int16_t v) {
    return static_cast<float>(v) / pcm_full_scale;
}

std::int16_t to_pcm(float v, std::uint64_t &clipped) {
    constexpr double lowest = -pcm_full_scale, highest = pcm_full_scale - 1;
    const double y = std::nearbyint(static_cast<double>(v) * pcm_full_scale);
    if (y > highest || y < lowest) ++clipped;
    return static_cast<std::int16_t>(std::clamp(y, lowest, highest));
}

FadingProfile fading_profile(Fading f) {
    switch (f) {
        case Fading::moderate:
            return {0.001, 0.5};
        case Fading::poor:
            return {0.002, 1.0};
        case Fading::none:
            break;
    }
    return {0.0, 0.0};
}

std::optional<Fading> parse_fading(std::string_view name) {
    for (Fading f : {Fading::none, Fading::moderate, Fading::poor}) {
        if (name == fading_name(f)) return f;
    }
    return std::nullopt;
}

const char *fading_name(Fading f) {
    switch (f) {
        case Fading::moderate:
            return "moderate";
        case Fading::poor:
            return "poor";
        case Fading::none:
            break;
    }
    return "none";
}

double noise_variance(double signal_power, double snr_db, double rate) {
    return signal_power / std::pow(10.0, snr_db / 10.0) * (rate / 2.0) / noise_bandwidth_hz;
}

double active_power(std::span<const float> x, double rate) {
    const auto block = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lround(rate * active_block_seconds)));
    std::vector<double> energy;
    double loudest = 0.0;
    for (std::size_t start = 0; start < x.size(); start += block) {
        const std::size_t n = std::min(block, x.size() - start);
        double e = 0.0;
        for (std::size_t i = start; i < start + n; ++i) e += double{x[i]} * double{x[i]};
        energy.push_back(e);
        loudest = std::max(loudest, e / static_cast<double>(n));
    }
    if (loudest == 0.0) return 0.0;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t b = 0; b < energy.size(); ++b) {
        const std::size_t n = std::min(block, x.size() - b * block);
        if (energy[b] / static_cast<double>(n) >= active_threshold * loudest) {
            sum += energy[b];
            count += n;
        }
    }
    return sum / static_cast<double>(count);
}

struct Channel::Impl {
    explicit Impl(const ChannelOptions &p)
        : sigma(p.snr_db ? std::sqrt(chorus::noise_variance(p.signal_power, *p.snr_db, p.rate))
                         : 0.0),
          noise(p.seed, 0) {
        if (p.ppm != 0.0) {
            int err = 0;
            resampler.reset(src_new(SRC_SINC_BEST_QUALITY, 1, &err));
            if (!resampler) throw Error(std::string("channel: ") + src_strerror(err));
            ratio = clock_ratio(p.ppm);
        }
        const FadingProfile profile = fading_profile(p.fading);
        if (p.fading != Fading::none) {
            paths.emplace_back(profile.spread_hz, p.rate, 0.5, Gauss(p.seed, 1));
            paths.emplace_back(profile.spread_hz, p.rate, 0.5, Gauss(p.seed, 2));
            // Rounded to whole samples: exact at 8000 and 48000 Hz, within 12 µs
            // at the 11025 Hz family, far below a data symbol.
            const auto k = static_cast<std::size_t>(std::lround(profile.delay_s * p.rate));
            second_path.assign(std::max<std::size_t>(k, 1), cfloat{});
            second_delay = k;
        }
        if (p.offset_hz != 0.0) {
            mixer.reset(nco_crcf_create(LIQUID_VCO));
            nco_crcf_set_frequency(
                mixer.get(), static_cast<float>(2.0 * std::numbers::pi * p.offset_hz / p.rate));
        }
        if (!paths.empty() || mixer) {
            const auto m = static_cast<unsigned>(std::ceil(hilbert_seconds * p.rate));
            hilbert.reset(firhilbf_create(m, hilbert_attenuation_db));
            delay = 2 * m;  // the real part of the output is the input delayed by 2m
            skip = delay;
        }
    }

    // Stages after the clock offset, sample by sample.
    void impair(const float *x, std::size_t n, std::vector<float> &out) {
        for (std::size_t i = 0; i < n; ++i) {
            float v = x[i];
            if (hilbert) {
                cfloat y;
                firhilbf_r2c_execute(hilbert.get(), v, &y);
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (!paths.empty()) y = fade(y);
                if (mixer) {
                    nco_crcf_mix_up(mixer.get(), y, &y);
                    nco_crcf_step(mixer.get());
                }
                v = y.real();
            }
            if (sigma > 0.0) v += static_cast<float>(sigma * noise());
            out.push_back(v);
        }
    }

    cfloat fade(cfloat a) {
        cfloat late = a;
        if (second_delay > 0) {
            late = second_path[ring_pos];
            second_path[ring_pos] = a;
            ring_pos = (ring_pos + 1) % second_path.size();
        }
        return paths[0].next() * a + paths[1].next() * late;
    }

    void resample(std::span<const float> in, bool end, std::vector<float> &out) {
        // libsamplerate ignores the end of input with a null input pointer, even
        // with no frames, and then keeps its last samples.
        static const float none = 0.0f;
        SRC_DATA d{};
        d.data_in = in.empty() ? &none : in.data();
        d.input_frames = static_cast<long>(in.size());
        d.src_ratio = ratio;
        d.end_of_input = end ? 1 : 0;
        resampled.resize(4096);
        for (;;) {
            d.data_out = resampled.data();
            d.output_frames = static_cast<long>(resampled.size());
            if (const int err = src_process(resampler.get(), &d); err != 0) {
                throw Error(std::string("channel: ") + src_strerror(err));
            }
            impair(resampled.data(), static_cast<std::size_t>(d.output_frames_gen), out);
            d.data_in += d.input_frames_used;
            d.input_frames -= d.input_frames_used;
            if (d.output_frames_gen == 0 && (d.input_frames == 0 || d.input_frames_used == 0))
                break;
        }
    }

    void process(std::span<const float> in, std::vector<float> &out) {
        if (finished) throw std::logic_error("channel: process() after finish()");
        input_count += in.size();
        const std::size_t before = out.size();
        if (resampler) {
            resample(in, false, out);
        } else {
            impair(in.data(), in.size(), out);
        }
        emitted += out.size() - before;
    }

    void finish(std::vector<float> &out) {
        if (finished) return;
        finished = true;
        const std::size_t before = out.size();
        if (resampler) resample({}, true, out);
        // Push the analytic stage's delay out with silence.
        const std::vector<float> zeros(delay, 0.0f);
        impair(zeros.data(), zeros.size(), out);
        if (resampler) {
            // The resampler's tail ends a sample early or late now and then; the
            // length is made exact, round(N × ratio), with silence or by dropping.
            const auto want =
                static_cast<std::size_t>(std::llround(static_cast<double>(input_count) * ratio));
            const std::size_t total = emitted + (out.size() - before);
            if (total < want) {
                const std::vector<float> pad(want - total, 0.0f);
                impair(pad.data(), pad.size(), out);
            } else {
                out.resize(out.size() - std::min(total - want, out.size() - before));
            }
        }
    }

    double sigma;
    Gauss noise;
    std::unique_ptr<SRC_STATE, SrcDeleter> resampler;
    double ratio = 1.0;
    std::vector<float> resampled;
    std::unique_ptr<firhilbf_s, HilbertDeleter> hilbert;
    unsigned delay = 0;
    unsigned skip = 0;
    std::vector<DopplerPath> paths;
    std::vector<cfloat> second_path;
    std::size_t second_delay = 0;
    std::size_t ring_pos = 0;
    std::unique_ptr<nco_crcf_s, NcoDeleter> mixer;
    std::size_t input_count = 0;  // input samples taken
    std::size_t emitted = 0;      // output samples given before finish()
    bool finished = false;
    std::uint64_t clipped = 0;
    std::vector<float> in16, out16;
};

Channel::Channel(const ChannelOptions &p) {
    validate(p);
    impl_ = std::make_unique<Impl>(p);
}

Channel::~Channel() = default;
Channel::Channel(Channel &&) noexcept = default;
Channel &Channel::operator=(Channel &&) noexcept = default;

void Channel::process(std::span<const float> in, std::vector<float> &out) {
    impl_->process(in, out);
}

void Channel::finish(std::vector<float> &out) {
    impl_->finish(out);
}

void Channel::process(std::span<const std::int16_t> in, std::vector<std::int16_t> &out) {
    Impl &s = *impl_;
    s.in16.clear();
    for (std::int16_t v : in) s.in16.push_back(from_pcm(v));
    s.out16.clear();
    s.process(s.in16, s.out16);
    for (float v : s.out16) out.push_back(to_pcm(v, s.clipped));
}

void Channel::finish(std::vector<std::int16_t> &out) {
    Impl &s = *impl_;
    s.out16.clear();
    s.finish(s.out16);
    for (float v : s.out16) out.push_back(to_pcm(v, s.clipped));
}

std::uint64_t Channel::clipped() const {
    return impl_->clipped;
}

double Channel::noise_variance() const {
    return impl_->sigma * impl_->sigma;
}

unsigned Channel::analytic_delay() const {
    return impl_->delay;
}

std::vector<float> apply_channel(std::span<const float> in, ChannelOptions p) {
    if (p.snr_db && p.signal_power == 0.0) {
        p.signal_power = active_power(in, p.rate);
        require(p.signal_power > 0.0, "input is silent, so no noise level follows from the S/N");
    }
    Channel channel(p);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) * clock_ratio(p.ppm)) + 64);
    channel.process(in, out);
    channel.finish(out);
    return out;
}

std::vector<std::int16_t> apply_channel(std::span<const std::int16_t> in, ChannelOptions p,
                                        std::uint64_t *clipped) {
    std::vector<float> x;
    x.reserve(in.size());
    for (std::int16_t v : in) x.push_back(from_pcm(v));
    const std::vector<float> y = apply_channel(x, p);
    std::uint64_t count = 0;
    std::vector<std::int16_t> out;
    out.reserve(y.size());
    for (float v : y) out.push_back(to_pcm(v, count));
    if (clipped) *clipped = count;
    return out;
}

}  // namespace chorus
