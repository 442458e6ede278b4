// A recording as chorus receive hears it, for the waterfall: the same
// receiver (every setting listened for at once, false starts replayed, the
// sender's clock taken out), its receptions with where they were heard, and
// the spectrum's lines of the same audio.
#ifndef CHORUS_TOOLS_HEARD_H
#define CHORUS_TOOLS_HEARD_H

#include <vector>

#include "audio/audio.h"
#include "modem/modem.h"
#include "station/spectrum.h"
#include "station/waterfallimage.h"

namespace chorus {

struct HeardRecording {
    std::vector<SpectrumLine> lines;
    std::vector<HeardReception> receptions;
};

// Reads source to its end. settings as receive_settings() gives them
// (receivesettings.h). Throws std::runtime_error as the receiver and the
// source do.
HeardRecording hear(const Plugin &plugin, const std::vector<ModemParams> &settings,
                    AudioSource &source, Spectrum &spectrum);

}  // namespace chorus

#endif
