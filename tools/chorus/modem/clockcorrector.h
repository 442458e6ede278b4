// Takes a clock offset out of received audio: resamples it so that the
// demodulator sees the sender's symbol rate (libsamplerate, streaming).
#ifndef CHORUS_TOOLS_CLOCKCORRECTOR_H
#define CHORUS_TOOLS_CLOCKCORRECTOR_H

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace chorus {

class ClockCorrector {
public:
    // ppm as DriftMeter measures it: our clock that many ppm fast, so the
    // output has 1 / (1 + ppm x 1e-6) samples per input sample. Throws
    // Error when libsamplerate cannot start.
    explicit ClockCorrector(double ppm);
    ~ClockCorrector();
    ClockCorrector(const ClockCorrector &) = delete;
    ClockCorrector &operator=(const ClockCorrector &) = delete;

    double ppm() const { return ppm_; }
    // Appends the corrected samples for in to out (rounded, clipped).
    void process(std::span<const int16_t> in, std::vector<int16_t> &out);

private:
    struct Deleter {
        void operator()(void *state) const;
    };
    std::unique_ptr<void, Deleter> state_;
    double ppm_;
    double ratio_;
    std::vector<float> in_, out_;
};

}  // namespace chorus

#endif
