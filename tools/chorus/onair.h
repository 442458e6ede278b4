// What send, receive and tnc share when they run on a radio: the device
// and keying options, and one keyed transmission.
#ifndef CHORUS_TOOLS_ONAIR_H
#define CHORUS_TOOLS_ONAIR_H

#include "audio.h"
#include "modem.h"
#include "ptt.h"

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include <CLI/CLI.hpp>

namespace chorus {

// Key-up and tail delays when nothing else is said: 150 ms covers the
// transmit/receive switching of common transceivers and linear amplifiers;
// 50 ms lets the last audio leave the sound card's and the radio's buffers.
inline constexpr int default_txdelay_ms = 150;
inline constexpr int default_txtail_ms = 50;

struct AirOptions {
    std::string device;  // empty: files and pipes, not a sound device
    std::string ptt = "vox";
    int txdelay_ms = default_txdelay_ms;
    int txtail_ms = default_txtail_ms;
};

// --device for any command; --ptt, --txdelay and --txtail when transmit.
void add_air_options(CLI::App &cmd, AirOptions &o, bool transmit);

// Parses and opens --ptt. Throws std::invalid_argument or
// std::runtime_error naming the fault.
std::unique_ptr<Ptt> open_ptt_option(const std::string &spec);

// One transmission: keys the transmitter, waits txdelay, plays the
// modulated bytes, waits until a live device has played them out, waits
// txtail and releases. On a file or pipe (live false) the delays are
// written as silence instead, so that the recording keeps the air's
// timing. The transmitter is released on every way out, exceptions
// included. Returns the samples written.
uint64_t keyed_transmission(Transmitter &tx, std::span<const uint8_t> bytes, AudioSink &sink,
                            Ptt &ptt, std::chrono::milliseconds txdelay,
                            std::chrono::milliseconds txtail, bool live);

}  // namespace chorus

#endif
