// The band as an operator looks at it: windowed spectra of the input, one
// line of levels per step in time, and where the modem's tones should be
// and were heard. One unit feeds every display: the waterfall image of a
// recording, the terminal's tuning line and the station page.
#ifndef CHORUS_TOOLS_SPECTRUM_H
#define CHORUS_TOOLS_SPECTRUM_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "modem/waveform.h"

namespace chorus {

struct SpectrumOptions {
    double top_hz = 4000;                    // highest frequency shown (at most half the rate)
    double lines_per_second = 20;            // waterfall lines
    double resolution_hz = 12;               // the analysis window is the next power of two
    static constexpr float floor_db = -140;  // what silence reads
};

// Levels in dBFS per bin, from 0 Hz up to the top: a full-scale sine on a
// bin's centre reads 0 dB in that bin.
using SpectrumLine = std::vector<float>;

class Spectrum {
public:
    // Throws std::invalid_argument on a rate of 0 or options out of range.
    Spectrum(unsigned rate, SpectrumOptions options = {});
    ~Spectrum();
    Spectrum(const Spectrum &) = delete;
    Spectrum &operator=(const Spectrum &) = delete;

    // Takes samples; returns true when a new line is ready (line()). Feed
    // in blocks of at most one step to see every line.
    bool feed(std::span<const int16_t> samples);
    // Feeds a block of any size, handing each line that completes to out.
    template <class Out>
    void feed_all(std::span<const int16_t> samples, Out &&out) {
        while (!samples.empty()) {
            const std::size_t n = std::min(samples.size(), until_line());
            if (feed(samples.first(n))) out(line());
            samples = samples.subspan(n);
        }
    }
    const SpectrumLine &line() const { return line_; }

    unsigned rate() const { return rate_; }
    std::size_t bins() const { return line_.size(); }
    double bin_hz() const { return static_cast<double>(rate_) / static_cast<double>(size_); }
    double top_hz() const { return static_cast<double>(bins() - 1) * bin_hz(); }
    double line_seconds() const { return static_cast<double>(step_) / rate_; }
    std::size_t window_samples() const { return size_; }

private:
    std::size_t until_line() const { return step_ - since_line_; }
    void compute();

    unsigned rate_;
    std::size_t size_;            // analysis window, a power of two
    std::size_t step_;            // samples per line
    std::vector<float> history_;  // the last size_ samples, oldest first
    std::vector<float> window_;
    float *in_ = nullptr;   // FFTW's aligned buffers
    void *out_ = nullptr;   // fftwf_complex[size_ / 2 + 1]
    void *plan_ = nullptr;  // fftwf_plan
    double scale_;          // amplitude of a full-scale sine in a bin, for dBFS
    std::size_t since_line_ = 0;
    SpectrumLine line_;
};

// Where the modem's signal lies for given settings.
struct ToneGrid {
    std::vector<double> tone_hz;       // the 15 data tones, nominal
    std::vector<bool> tune;            // which of them carry the tune tones
    double bottom_hz = 0, top_hz = 0;  // band edges
};

ToneGrid tone_grid(const ModemSettings &settings);

}  // namespace chorus

#endif
