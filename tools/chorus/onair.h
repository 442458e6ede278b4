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

struct KeyingOptions {
    std::string ptt = "vox";
    int txdelay_ms = default_txdelay_ms;
    int txtail_ms = default_txtail_ms;
};

struct AirOptions : KeyingOptions {
    std::string device;  // empty: files and pipes, not a sound device
};

// --device for any command; the keying options when transmit.
void add_air_options(CLI::App &cmd, AirOptions &o, bool transmit);
// --ptt, --txdelay and --txtail, the delays up to max_delay_ms.
void add_keying_options(CLI::App &cmd, KeyingOptions &o, int max_delay_ms = 10000);

// Parses and opens --ptt. Throws std::invalid_argument or
// std::runtime_error naming the fault.
std::unique_ptr<Ptt> open_ptt_option(const std::string &text);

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
