/*
 * Resamples one channel of 16-bit audio by a fixed ratio, going through float for the library and
 * back. The converter state made in the constructor carries filter history from one process() call
 * to the next, so blocks must come in order and from one continuous stream. End of input is never
 * signalled, so the output lags a little.
 */
#include "modem/clockcorrector.h"
#include "base/error.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace chorus {

namespace {

// The modem's band ends well below 90 % of any rate it works at, so the
// medium converter's pass band holds it; the best one costs four times more.
constexpr int converter = SRC_SINC_MEDIUM_QUALITY;

SRC_STATE *src(void *p) {
    return static_cast<SRC_STATE *>(p);
}

}  // namespace

void ClockCorrector::Deleter::operator()(void *state) const {
    src_delete(src(state));
}

// At 200 ppm the ratio is 1 / 1.0002, about 0.9998: 10000 samples in give about 9998 out.
ClockCorrector::ClockCorrector(double ppm) : ppm_(ppm), ratio_(1.0 / (1.0 + ppm * 1e-6)) {
    int err = 0;
    state_.reset(src_new(converter, 1, &err));
    if (!state_) throw Error(std::string("clock correction: ") + src_strerror(err));
}

ClockCorrector::~ClockCorrector() = default;

void ClockCorrector::process(std::span<const int16_t> in, std::vector<int16_t> &out) {
    if (in.empty()) return;
    in_.resize(in.size());
    src_short_to_float_array(in.data(), in_.data(), static_cast<int>(in.size()));
    out_.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) * ratio_)) + 64);
    SRC_DATA d{};
    d.data_in = in_.data();
    d.input_frames = static_cast<long>(in_.size());
    d.src_ratio = ratio_;
    while (d.input_frames > 0) {
        d.data_out = out_.data();
        d.output_frames = static_cast<long>(out_.size());
        if (const int err = src_process(src(state_.get()), &d); err != 0)
            throw Error(std::string("clock correction: ") + src_strerror(err));
        for (long i = 0; i < d.output_frames_gen; ++i) {
            const float v = std::round(out_[static_cast<std::size_t>(i)] * 32768.0f);
            // Filter overshoot can pass full scale, and +1.0 itself scales to 32768, one more than
            // int16_t holds.
            out.push_back(static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
        }
        // With nothing consumed or produced, another pass would loop forever.
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
        d.data_in += d.input_frames_used;
        d.input_frames -= d.input_frames_used;
    }
}

}  // namespace chorus
