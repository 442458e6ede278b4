// The power spectrum of a block of samples: a Hann window and FFTW's real
// transform of one size, with the buffers it needs. The S/N meter takes
// the band's power and the noise of tune phases with it.
#ifndef CHORUS_TOOLS_POWERSPECTRUM_H
#define CHORUS_TOOLS_POWERSPECTRUM_H

#include <cstddef>
#include <vector>

namespace chorus {

class PowerSpectrum {
public:
    // Throws std::runtime_error when out of memory.
    explicit PowerSpectrum(std::size_t n);
    ~PowerSpectrum();
    PowerSpectrum(const PowerSpectrum &) = delete;
    PowerSpectrum &operator=(const PowerSpectrum &) = delete;

    std::size_t size() const { return n_; }
    // The n samples to transform, oldest first.
    float *input() { return in_; }
    // Windows the input and transforms it.
    void execute();
    // |X_k|^2 for k from 0 to n/2. White noise of variance v gives
    // v x window_power() in every bin on average.
    double power(std::size_t k) const;
    double window_power() const { return window_power_; }

private:
    std::size_t n_;
    std::vector<float> window_;
    double window_power_ = 0;
    float *in_ = nullptr;
    void *out_ = nullptr;   // fftwf_complex[n / 2 + 1]
    void *plan_ = nullptr;  // fftwf_plan
};

}  // namespace chorus

#endif
