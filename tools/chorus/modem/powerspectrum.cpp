/*
 * Windows a block of samples, transforms it with FFTW and gives the power of single bins. The
 * window, buffers and plan are made once; each block then goes through input(), execute() and
 * power() in that order.
 */
#include "modem/powerspectrum.h"

#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "modem/fftwplanner.h"

namespace chorus {

PowerSpectrum::PowerSpectrum(std::size_t n) : n_(n), window_(n) {
    for (std::size_t i = 0; i < n; ++i) {
        window_[i] =
            static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                                    static_cast<double>(n)));
        window_power_ += double{window_[i]} * window_[i];
    }
    // FFTW's planner shares global state, so plans are made and destroyed under this mutex;
    // fftwf_execute needs no lock.
    std::lock_guard g(fftw_planner_mutex());
    in_ = fftwf_alloc_real(n);
    auto *out = fftwf_alloc_complex(n / 2 + 1);
    out_ = out;
    if (in_ && out) plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in_, out, FFTW_ESTIMATE);
    if (!plan_) {
        // The destructor does not run when the constructor throws, so the buffers are freed here.
        fftwf_free(in_);
        fftwf_free(out);
        throw std::runtime_error("power spectrum: out of memory");
    }
}

PowerSpectrum::~PowerSpectrum() {
    std::lock_guard g(fftw_planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(in_);
    fftwf_free(out_);
}

void PowerSpectrum::execute() {
    // The window is multiplied into the input itself, so fresh samples must be written before each
    // call.
    for (std::size_t i = 0; i < n_; ++i) in_[i] *= window_[i];
    fftwf_execute(static_cast<fftwf_plan>(plan_));
}

double PowerSpectrum::power(std::size_t k) const {
    const auto *out = static_cast<const fftwf_complex *>(out_);
    return double{out[k][0]} * out[k][0] + double{out[k][1]} * out[k][1];
}

}  // namespace chorus
