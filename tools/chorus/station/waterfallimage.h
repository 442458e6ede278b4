// A waterfall picture of a recording: time runs down, frequency to the
// right, colour is level. The modem's tone grid is ruled above it, and each
// reception is marked where the receiver heard it, with its offset.
#ifndef CHORUS_TOOLS_WATERFALLIMAGE_H
#define CHORUS_TOOLS_WATERFALLIMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "station/spectrum.h"

namespace chorus {

struct HeardReception {
    double from_s = 0, to_s = 0;  // tune tones found to carrier lost
    bool locked = false;
    double offset_hz = 0;  // above nominal, at lock
    // The nominal tones of the setting heard, when it is known to be
    // another than the grid's (a robust rate read from its header).
    std::vector<double> tone_hz;
};

struct Waterfall {
    std::vector<SpectrumLine> lines;
    double bin_hz = 0;
    double line_seconds = 0;
    ToneGrid grid;
    std::vector<HeardReception> receptions;
    std::string title;
};

// The picture as PNG bytes. Throws Error when there are no
// lines or the drawing fails.
std::vector<uint8_t> waterfall_png(const Waterfall &w);

}  // namespace chorus

#endif
