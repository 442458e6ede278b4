// One keyed transmission, on a radio or into a recording of the air.
#ifndef CHORUS_TOOLS_KEYEDTRANSMISSION_H
#define CHORUS_TOOLS_KEYEDTRANSMISSION_H

#include <chrono>
#include <cstdint>
#include <span>

#include "audio/audio.h"
#include "keying/ptt.h"
#include "modem/modem.h"

namespace chorus {

// Writes samples of silence; returns their count.
uint64_t write_silence(AudioSink &sink, std::size_t samples);

// One transmission: keys the transmitter, waits txdelay, plays the
// modulated bytes, waits until a live device has played them out, waits
// txtail and releases. On a file or pipe (live false) nothing is keyed and
// the delays are written as silence instead, so that the recording keeps
// the air's timing. The transmitter is released on every way out,
// exceptions included. Returns the samples written.
uint64_t keyed_transmission(Transmitter &tx, std::span<const uint8_t> bytes, AudioSink &sink,
                            Ptt &ptt, std::chrono::milliseconds txdelay,
                            std::chrono::milliseconds txtail, bool live);

}  // namespace chorus

#endif
