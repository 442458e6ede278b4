// Shared by the host tests that run the real plug-in: the plug-in loaded
// once, and transmissions of frames with silence around them.
#ifndef CHORUS_TESTS_TOOLS_TESTMODEM_H
#define CHORUS_TESTS_TOOLS_TESTMODEM_H

#include <cstdint>
#include <span>
#include <vector>

#include "modem/hdlc.h"
#include "modem/modem.h"
#include "modem/plugin.h"

namespace chorus::test {

inline const Plugin &plugin() {
    static Plugin p(CHORUS_LIBRARY_PATH);
    return p;
}

// Transmissions of the given frames, half a second of silence before and
// between them and a second after.
inline std::vector<int16_t> transmissions(const ModemParams &tx,
                                          const std::vector<std::vector<uint8_t>> &frames,
                                          int count = 1) {
    Transmitter t(plugin(), tx);
    std::vector<int16_t> audio(t.rate() / 2, 0);
    for (int i = 0; i < count; ++i) {
        t.transmit(hdlc::transmission_stream(frames), [&audio](std::span<const int16_t> s) {
            audio.insert(audio.end(), s.begin(), s.end());
        });
        audio.insert(audio.end(), t.rate() / 2, 0);
    }
    audio.insert(audio.end(), t.rate() / 2, 0);
    return audio;
}

}  // namespace chorus::test

#endif
