// Audio level of 16-bit samples, as operators read it: RMS and peak in dB
// relative to full scale, and how many samples sat at full scale (clipping).
//
// One meter serves every place that shows a level: live capture and
// playback, each received frame in the TNC, the station page. A meter sums
// samples until take() hands over the figures of that stretch and starts
// the next one, so a caller chooses the stretch (a block, a frame, a second).
#ifndef CHORUS_TOOLS_AUDIOLEVEL_H
#define CHORUS_TOOLS_AUDIOLEVEL_H

#include <cstdint>
#include <span>
#include <string>

namespace chorus {

struct AudioLevel {
    // Quieter than any 16-bit signal can be: what silence and an empty
    // stretch report.
    static constexpr double silence_dbfs = -99.0;

    double rms_dbfs = silence_dbfs;   // a full-scale sine reads -3.0
    double peak_dbfs = silence_dbfs;  // 0.0 at full scale
    std::uint64_t clipped = 0;        // samples at full scale, either sign
    std::uint64_t samples = 0;
};

// "-18.2 dBFS rms, -9.1 dBFS peak" with ", 12 clipped" when any were.
std::string describe(const AudioLevel &level);

class LevelMeter {
public:
    void add(std::span<const std::int16_t> samples);
    // The level since the last take(), then starts a new stretch.
    AudioLevel take();

private:
    double sum_of_squares_ = 0.0;
    std::int32_t peak_ = 0;
    std::uint64_t clipped_ = 0;
    std::uint64_t samples_ = 0;
};

}  // namespace chorus

#endif
