// Audio in and out as 16-bit mono samples.
//
// Sources: any file libsndfile reads (any rate; one chosen channel of a
// multichannel file), or raw 16-bit little-endian samples on standard input
// at a rate given by the user. Sinks: a file libsndfile writes (the format
// follows the file name's extension, WAV when there is none; 16-bit), or raw
// 16-bit little-endian samples on standard output.
//
// A file sink writes to a temporary file beside the target and renames it
// only in finish(): an interrupted or failed run never leaves a partial
// file under the requested name. abort() discards the temporary file.
// Live sound devices implement the same two interfaces (liveaudio.h).
#ifndef CHORUS_TOOLS_AUDIO_H
#define CHORUS_TOOLS_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace chorus {

class AudioSource {
public:
    virtual ~AudioSource() = default;
    virtual unsigned rate() const = 0;
    // Up to n samples into buf; returns the count, 0 only at the end or,
    // for pipes and devices that may wait, at a stop request (stop.h).
    // Throws Error on a read error.
    virtual std::size_t read(int16_t *buf, std::size_t n) = 0;
    // Samples lost because the reader fell behind (live capture only).
    virtual uint64_t overruns() const { return 0; }
    virtual uint64_t underruns() const { return 0; }
    // Samples in all, where known before reading (files); 0 otherwise.
    virtual uint64_t length() const { return 0; }
    // Human-readable description: "msg.wav (WAV 16-bit, 44100 Hz, 2 ch, ch 1)".
    virtual std::string describe() const = 0;
};

class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual unsigned rate() const = 0;
    // Throws Error on a write error.
    virtual void write(std::span<const int16_t> samples) = 0;
    // Completes the output (flush, close, rename into place).
    virtual void finish() = 0;
    // Discards a partial output; a no-op after finish(). The destructor of a
    // sink that was neither finished nor aborted aborts it.
    virtual void abort() = 0;
    // Gaps played because the writer fell behind (live playback only).
    virtual uint64_t underruns() const { return 0; }
    virtual uint64_t overruns() const { return 0; }
};

// "-" is raw samples on standard input at raw_rate. channel counts from 0.
// Throws Error with a message naming the file and the reason
// (missing, unreadable, not audio libsndfile knows, no such channel).
std::unique_ptr<AudioSource> open_source(const std::string &path, unsigned raw_rate,
                                         int channel = 0);

// "-" is raw samples on standard output. Throws Error when the
// extension names no format libsndfile can write 16-bit mono at this rate,
// or the folder is not writable.
std::unique_ptr<AudioSink> open_sink(const std::string &path, unsigned rate);

// Raw samples on a file descriptor (pipes, tests).
std::unique_ptr<AudioSource> raw_source(int fd, unsigned rate, std::string name = "standard input");
std::unique_ptr<AudioSink> raw_sink(int fd, unsigned rate);

// All samples into memory / from memory (demo, tests).
class MemorySink final : public AudioSink {
public:
    explicit MemorySink(unsigned rate) : rate_(rate) {}
    unsigned rate() const override { return rate_; }
    void write(std::span<const int16_t> s) override {
        samples_.insert(samples_.end(), s.begin(), s.end());
    }
    void finish() override {}
    void abort() override { samples_.clear(); }
    std::vector<int16_t> &samples() { return samples_; }

private:
    unsigned rate_;
    std::vector<int16_t> samples_;
};

class MemorySource final : public AudioSource {
public:
    MemorySource(std::vector<int16_t> samples, unsigned rate)
        : samples_(std::move(samples)), rate_(rate) {}
    unsigned rate() const override { return rate_; }
    std::size_t read(int16_t *buf, std::size_t n) override;
    std::string describe() const override { return "memory"; }

private:
    std::vector<int16_t> samples_;
    std::size_t pos_ = 0;
    unsigned rate_;
};

}  // namespace chorus

#endif
