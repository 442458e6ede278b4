// What the operator sees of the audio a receive takes in: progress through
// a recording, the level of a sound card, and a warning when the input
// clips (clipped audio loses the weaker tones under the distortion).
#ifndef CHORUS_TOOLS_INPUTWATCH_H
#define CHORUS_TOOLS_INPUTWATCH_H

#include <cstdio>

#include "audio/levelwatch.h"
#include "session/progress.h"

namespace chorus {

class InputWatch {
public:
    // live: a sound card (its level shown, no end known). Warnings go to
    // report.
    InputWatch(AudioSource &source, bool live, Progress &progress, std::FILE *report);
    AudioSource &source() { return metered_; }

private:
    void on_level(const AudioLevel &level);
    double seconds() const;

    bool live_;
    Progress &progress_;
    std::FILE *report_;
    MeteredSource metered_;
    ClipWarner clipping_;
};

}  // namespace chorus

#endif
