// The options of a command that may run on a radio: the sound device and
// how to key the transmitter.
#ifndef CHORUS_TOOLS_AIROPTIONS_H
#define CHORUS_TOOLS_AIROPTIONS_H

#include <string>

#include <CLI/CLI.hpp>

#include "keying/ptt.h"

namespace chorus {

struct AirOptions : KeyingOptions {
    std::string device;  // empty: files and pipes, not a sound device
};

// --device for any command; the keying options when transmit.
void add_air_options(CLI::App &cmd, AirOptions &o, bool transmit);
// --ptt, --txdelay and --txtail, the delays up to max_delay_ms.
void add_keying_options(CLI::App &cmd, KeyingOptions &o, int max_delay_ms = 10000);

}  // namespace chorus

#endif
