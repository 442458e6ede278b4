/*
 * Keeps a sliding history of the newest samples and, once per step, windows it, transforms it with
 * FFTW and turns the magnitudes into dBFS. The constructor fixes window, step and bin count for
 * the object's life, so feed() and compute() allocate nothing. Feeding changes the history, the
 * buffers and the current line without a lock, so one object must not be fed from two threads at
 * once. tone_grid() stands apart and needs no Spectrum.
 */
#include "station/spectrum.h"
#include "base/error.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "modem/fftwplanner.h"

namespace chorus {

namespace {

std::size_t next_power_of_two(double n) {
    std::size_t p = 16;
    while (static_cast<double>(p) < n) p *= 2;
    return p;
}

}  // namespace

// At 8000 Hz with the default options the window is 1024 samples (8000 / 12 = 667, rounded up),
// the step 400, and a line has 513 bins of 7.8125 Hz, both ends included.
Spectrum::Spectrum(unsigned rate, SpectrumOptions options) : rate_(rate) {
    if (rate == 0 || !(options.lines_per_second > 0) || !(options.resolution_hz > 0) ||
        !(options.top_hz > 0))
        throw std::invalid_argument("spectrum: rate, line rate, resolution and top must be > 0");
    size_ = next_power_of_two(rate / options.resolution_hz);
    // A step of 0 would make feed() divide by zero and feed_all() loop without advancing.
    step_ = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lround(rate / options.lines_per_second)));
    const double nyquist = rate / 2.0;
    const double top = std::min(options.top_hz, nyquist);
    const double bin_width = static_cast<double>(rate) / static_cast<double>(size_);
    const auto bins = std::min(size_ / 2, static_cast<std::size_t>(top / bin_width));
    line_.assign(bins + 1, SpectrumOptions::floor_db);
    history_.assign(size_, 0.0f);

    // Hann window: its sidelobes fall fast enough that a strong tone does
    // not hide a weak one three bins away.
    window_.resize(size_);
    double sum = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        window_[i] =
            static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                                    static_cast<double>(size_)));
        sum += window_[i];
    }
    // A sine of amplitude A on a bin's centre gives |X| = A * sum / 2.
    scale_ = 32767.0 * sum / 2;

    // FFTW's planner is not thread-safe, so making and destroying plans takes the shared mutex;
    // executing a plan, as compute() does, needs no lock.
    std::lock_guard g(fftw_planner_mutex());
    in_ = fftwf_alloc_real(size_);
    out_ = fftwf_alloc_complex(size_ / 2 + 1);
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size_), in_, static_cast<fftwf_complex *>(out_),
                                  FFTW_ESTIMATE);
    // The destructor does not run when a constructor throws, so whatever was obtained is released
    // here.
    if (!in_ || !out_ || !plan_) {
        if (plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
        fftwf_free(in_);
        fftwf_free(out_);
        throw Error("spectrum: out of memory");
    }
}

Spectrum::~Spectrum() {
    std::lock_guard g(fftw_planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(in_);
    fftwf_free(out_);
}

bool Spectrum::feed(std::span<const int16_t> samples) {
    // Only the newest size_ samples matter.
    const std::size_t keep = std::min(samples.size(), size_);
    const auto fresh = samples.last(keep);
    std::move(history_.begin() + static_cast<std::ptrdiff_t>(keep), history_.end(),
              history_.begin());
    std::transform(fresh.begin(), fresh.end(), history_.end() - static_cast<std::ptrdiff_t>(keep),
                   [](int16_t s) { return static_cast<float>(s); });
    // Counts the whole block, even samples too old to keep, so the line rhythm holds. At most one
    // line comes out per call: with a step of 400, a block of 1000 gives one line and carries 200
    // over.
    since_line_ += samples.size();
    if (since_line_ < step_) return false;
    since_line_ %= step_;
    compute();
    return true;
}

void Spectrum::compute() {
    // The plan is bound to in_ and out_, and the history must stay unwindowed for the next line,
    // so the product goes into in_.
    for (std::size_t i = 0; i < size_; ++i) in_[i] = history_[i] * window_[i];
    fftwf_execute(static_cast<fftwf_plan>(plan_));
    const auto *out = static_cast<const fftwf_complex *>(out_);
    for (std::size_t k = 0; k < line_.size(); ++k) {
        const double magnitude = std::hypot(out[k][0], out[k][1]) / scale_;
        line_[k] = magnitude > 0 ? std::max(SpectrumOptions::floor_db,
                                            static_cast<float>(20 * std::log10(magnitude)))
                                 : SpectrumOptions::floor_db;
    }
}

ToneGrid tone_grid(const ModemSettings &settings) {
    ToneGrid g;
    for (unsigned k = 0; k < waveform::tones; ++k) {
        g.tone_hz.push_back(settings.tone_hz(k));
        // Pushed once per tone, so tune[k] belongs to tone_hz[k].
        g.tune.push_back(std::find(waveform::tune_tones.begin(), waveform::tune_tones.end(), k) !=
                         waveform::tune_tones.end());
    }
    g.bottom_hz = settings.band_bottom_hz();
    g.top_hz = settings.band_edge_hz();
    return g;
}

}  // namespace chorus
