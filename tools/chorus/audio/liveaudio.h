// Live sound devices through the PulseAudio client API (also served by
// PipeWire's pulse server on newer systems).
//
// Streams are mono signed 16-bit at the device's own sample rate (44100,
// 48000 Hz, ...); the plug-in resamples to its internal rate, so the sound
// server never resamples a second time. Device names are the server's sink
// names (playback) and source names (capture, e.g. "NAME.monitor" to record
// what a sink plays); "default" or an empty name is the server's default.
//
// Nothing is lost silently: capture counts the samples the server or this
// client had to drop (overruns), playback counts the times the sound card
// ran dry in the middle of a transmission (underruns).
#ifndef CHORUS_TOOLS_LIVEAUDIO_H
#define CHORUS_TOOLS_LIVEAUDIO_H

#include "audio/audio.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace chorus {

struct DeviceInfo {
    std::string name;         // what --device takes
    std::string description;  // the server's human-readable name
    bool capture = false;     // source (capture) or sink (playback)
    bool is_default = false;
    unsigned rate = 0;  // Hz
    unsigned channels = 0;
};

// Every sink and source of the running sound server. Throws
// Error when no server answers.
std::vector<DeviceInfo> list_devices();

struct PulseState;  // connection and stream, shared with the server's thread

class LiveSource final : public AudioSource {
public:
    // Opens capture on `device` at its own rate. Throws Error.
    explicit LiveSource(const std::string &device);
    ~LiveSource() override;
    unsigned rate() const override;
    // Blocks until at least one sample is there; returns 0 when a stop was
    // requested (Ctrl-C). Throws Error if the server goes away.
    std::size_t read(int16_t *out, std::size_t n) override;
    uint64_t overruns() const override;
    std::string describe() const override;

private:
    std::unique_ptr<PulseState> s_;
};

class LiveSink final : public AudioSink {
public:
    explicit LiveSink(const std::string &device);
    ~LiveSink() override;
    unsigned rate() const override;
    // Blocks while the device's buffer is full; throws Error if
    // the server goes away.
    void write(std::span<const int16_t> samples) override;
    // Waits until everything written has been played (the end of one
    // transmission: the transmitter may be released now); the sink stays
    // usable for the next transmission.
    void finish() override;
    // Drops what is still buffered.
    void abort() override;
    uint64_t underruns() const override;
    std::string describe() const;

private:
    std::unique_ptr<PulseState> s_;
};

}  // namespace chorus

#endif
