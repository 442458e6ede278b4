/*
 * Puts a metered source between the audio input and its reader, so that each read moves the
 * progress display on and level reports feed the clipping check.
 */
#include "session/inputwatch.h"

namespace chorus {

InputWatch::InputWatch(AudioSource &source, bool live, Progress &progress, std::FILE *report)
    : live_(live),
      progress_(progress),
      report_(report),
      metered_(source, [this](const AudioLevel &l) { on_level(l); }),
      clipping_(live) {
    progress_.begin(live ? "listening" : "receiving",
                    live ? 0 : static_cast<double>(source.length()) / source.rate());
    metered_.after_read([this] { progress_.update(seconds()); });
}

// Time counted in samples read, not by the clock, so for a recording it is the position within it.
double InputWatch::seconds() const {
    return static_cast<double>(metered_.samples_read()) / metered_.rate();
}

void InputWatch::on_level(const AudioLevel &level) {
    if (live_) progress_.note("in " + describe(level));
    if (const auto warning = clipping_.check(level, seconds()))
        std::fprintf(report_, "chorus: warning: %s\n", warning->c_str());
}

}  // namespace chorus
