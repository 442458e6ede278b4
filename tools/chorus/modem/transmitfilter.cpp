#include "modem/transmitfilter.h"

#include <liquid/liquid.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace chorus {

namespace {

using waveform::pass_high_internal;
using waveform::pass_low_internal;
// The plug-in's images begin above the internal rate; below 0.05 of it the
// plug-in makes nothing.
constexpr double stop_low_internal = 0.025;
constexpr double stop_high_internal = 1.0;
// Stop band weight against the pass band's: more than 80 dB stopped with
// a pass-band ripple below 0.1 dB at the length below.
constexpr float stop_weight = 100.0f;
// The filter is waveform::transmit_filter_symbols long: the shortest that
// does so. Its delay is half of it, and a transmission grows by all of it,
// the filter's ringing at both ends kept rather than cut (a cut would
// splatter).

void check(int status, const char *what) {
    if (status != 0) throw std::runtime_error(std::string("transmit filter: ") + what);
}

// Odd length, so that the delay is a whole number of samples.
std::vector<float> design(const TransmitBand &band, double rate, unsigned length) {
    const auto f = [rate](double hz) { return static_cast<float>(hz / rate); };
    float bands[] = {0.0f, f(band.stop_low), f(band.pass_low), f(band.pass_high), f(band.stop_high),
                     0.5f};
    float desired[] = {0.0f, 1.0f, 0.0f};
    float weights[] = {stop_weight, 1.0f, stop_weight};
    liquid_firdespm_wtype wtype[] = {LIQUID_FIRDESPM_FLATWEIGHT, LIQUID_FIRDESPM_FLATWEIGHT,
                                     LIQUID_FIRDESPM_FLATWEIGHT};
    std::vector<float> taps(length);
    check(firdespm_run(length, 3, bands, desired, weights, wtype, LIQUID_FIRDESPM_BANDPASS,
                       taps.data()),
          "the band-pass design failed");
    return taps;
}

struct FirDeleter {
    void operator()(firfilt_rrrf_s *q) const { firfilt_rrrf_destroy(q); }
};
struct SrcDeleter {
    void operator()(SRC_STATE *q) const { src_delete(q); }
};

}  // namespace

TransmitBand transmit_band(const ModemSettings &settings) {
    const double internal = settings.internal_rate();
    TransmitBand b;
    b.pass_low = pass_low_internal * internal;
    b.pass_high = pass_high_internal * internal;
    b.stop_low = stop_low_internal * internal;
    b.stop_high = stop_high_internal * internal;
    return b;
}

struct TransmitFilter::Impl {
    double ratio;
    unsigned delay;
    std::unique_ptr<firfilt_rrrf_s, FirDeleter> fir;
    std::unique_ptr<SRC_STATE, SrcDeleter> converter;  // null when the rates are equal
    std::vector<float> filtered, converted;
    std::vector<int16_t> pcm;
    uint64_t taken = 0;
    uint64_t given = 0;

    // Output so far may not pass round(taken x ratio): the converter's tail
    // ends a sample late now and then.
    uint64_t limit() const {
        return static_cast<uint64_t>(std::llround(static_cast<double>(taken) * ratio));
    }

    void emit(std::span<const float> y, const Out &out) {
        y = y.first(std::min<std::size_t>(y.size(), limit() - given));
        pcm.resize(y.size());
        // The band-pass can raise a peak a little; a sample beyond full
        // scale is held there.
        std::transform(y.begin(), y.end(), pcm.begin(), [](float v) {
            return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
        });
        given += pcm.size();
        if (!pcm.empty()) out(pcm);
    }

    void convert(std::span<const float> in, bool last, const Out &out) {
        // libsamplerate ignores the end of input with a null input pointer.
        static const float none = 0.0f;
        SRC_DATA d{};
        d.data_in = in.empty() ? &none : in.data();
        d.input_frames = static_cast<long>(in.size());
        d.src_ratio = ratio;
        d.end_of_input = last ? 1 : 0;
        converted.resize(4096);
        for (;;) {
            d.data_out = converted.data();
            d.output_frames = static_cast<long>(converted.size());
            if (const int err = src_process(converter.get(), &d); err != 0)
                throw std::runtime_error(std::string("transmit filter: ") + src_strerror(err));
            emit(std::span<const float>(converted).first(
                     static_cast<std::size_t>(d.output_frames_gen)),
                 out);
            d.data_in += d.input_frames_used;
            d.input_frames -= d.input_frames_used;
            if (d.output_frames_gen == 0 && (d.input_frames == 0 || d.input_frames_used == 0))
                break;
        }
    }
};

TransmitFilter::TransmitFilter(const ModemSettings &settings, unsigned plugin_rate,
                               unsigned out_rate)
    : impl_(std::make_unique<Impl>()) {
    const double symbol = waveform::symbol_samples * plugin_rate / settings.internal_rate();
    const auto half =
        static_cast<unsigned>(std::lround(symbol * waveform::transmit_filter_symbols / 2));
    auto taps = design(transmit_band(settings), plugin_rate, 2 * half + 1);
    impl_->delay = half;
    impl_->fir.reset(firfilt_rrrf_create(taps.data(), static_cast<unsigned>(taps.size())));
    if (!impl_->fir) throw std::runtime_error("transmit filter: out of memory");
    impl_->ratio = static_cast<double>(out_rate) / plugin_rate;
    if (out_rate != plugin_rate) {
        int err = 0;
        impl_->converter.reset(src_new(SRC_SINC_BEST_QUALITY, 1, &err));
        if (!impl_->converter)
            throw std::runtime_error(std::string("transmit filter: ") + src_strerror(err));
    }
}

TransmitFilter::~TransmitFilter() = default;

unsigned TransmitFilter::delay() const {
    return impl_->delay;
}

void TransmitFilter::push(std::span<const int16_t> in, const Out &out) {
    Impl &s = *impl_;
    s.filtered.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        firfilt_rrrf_push(s.fir.get(), static_cast<float>(in[i]));
        firfilt_rrrf_execute(s.fir.get(), &s.filtered[i]);
    }
    s.taken += in.size();
    if (s.converter)
        s.convert(s.filtered, false, out);
    else
        s.emit(s.filtered, out);
}

uint64_t TransmitFilter::end(const Out &out) {
    Impl &s = *impl_;
    // The filter's ringing after the last sample.
    push(std::vector<int16_t>(2 * s.delay, 0), out);
    if (s.converter) s.convert({}, true, out);
    // ... or early: the length is made exact with silence.
    if (s.given < s.limit()) s.emit(std::vector<float>(s.limit() - s.given, 0.0f), out);
    const uint64_t total = s.given;
    firfilt_rrrf_reset(s.fir.get());
    if (s.converter) src_reset(s.converter.get());
    s.taken = 0;
    s.given = 0;
    return total;
}

}  // namespace chorus
