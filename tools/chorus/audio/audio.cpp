/*
 * Turns files, pipes and raw descriptors into streams of 16-bit mono samples, and such streams
 * back into files or pipes. open_source() and open_sink() choose the class from the path: "-"
 * means raw samples on a standard stream, a raw extension means a headerless file to read, and
 * other paths go through libsndfile. A caller reads until a count of 0, or writes and then calls
 * finish(). For an ordinary file, finish() is what puts the output under its name; a FileSink
 * destroyed before that drops it.
 */
#include "audio/audio.h"
#include "base/error.h"

#include "base/io.h"
#include "base/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace chorus {

namespace {

namespace fs = std::filesystem;

// The cast to unsigned char matters: std::tolower is undefined for the negative values that bytes
// above 127 have where char is signed. File extensions pass through here before they are compared,
// so ".WAV" and ".wav" choose the same format.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Waits until fd has something to read (data, its end or an error) or a
// stop is requested: a pipe that stays silent must not hold a command that
// was asked to stop. False on a stop request.
bool readable_unless_stopped(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_requested()) {
        // The 100 ms limit bounds how long a stop request goes unnoticed on a silent descriptor. A
        // timeout or an interrupted wait goes round to the stop check again. Another poll failure
        // counts as readable, which leaves the reporting of errors to the caller's read().
        const int ready = ::poll(&p, 1, 100);
        if (ready != 0 && !(ready < 0 && errno == EINTR)) return true;
    }
    return false;
}

// Reads whole samples from a byte stream: a read may end in the middle of
// a sample, whose first byte waits for the next call.
class RawSource final : public AudioSource {
public:
    RawSource(int fd, unsigned rate, std::string name)
        : fd_(fd), rate_(rate), name_(std::move(name)) {}
    unsigned rate() const override { return rate_; }
    std::size_t read(int16_t *buf, std::size_t n) override {
        // Two bytes per sample asked for, with a carried byte included in that space, so the count
        // returned can't exceed n.
        std::vector<uint8_t> bytes(n * 2);
        std::size_t have = carry_ ? 1 : 0;
        if (carry_) bytes[0] = *carry_;
        carry_.reset();
        // Ends as soon as one whole sample is there instead of filling the buffer, so a slow pipe
        // hands over what it has. It can't end with a single byte, because a return of 0 would
        // tell the caller that the stream is over.
        while (have < 2) {
            if (!readable_unless_stopped(fd_)) return 0;
            const ssize_t got = ::read(fd_, bytes.data() + have, bytes.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw Error(name_ + ": " + std::strerror(errno));
            if (got == 0) {
                if (have == 1) ++odd_;
                return 0;
            }
            have += static_cast<std::size_t>(got);
        }
        // With n = 4 the buffer has 8 bytes. One carried byte and a read of 4 make have = 5: two
        // samples go out, and bytes[4] waits as the low byte of the next call's first sample.
        const std::size_t count = have / 2;
        for (std::size_t i = 0; i < count; ++i)
            buf[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (have % 2) carry_ = bytes[have - 1];
        return count;
    }
    std::string describe() const override {
        return name_ + " (raw 16-bit little-endian, " + std::to_string(rate_) + " Hz)";
    }

private:
    int fd_;
    unsigned rate_;
    std::string name_;
    std::optional<uint8_t> carry_;
    uint64_t odd_ = 0;
};

class RawSink final : public AudioSink {
public:
    RawSink(int fd, unsigned rate) : fd_(fd), rate_(rate) {}
    unsigned rate() const override { return rate_; }
    void write(std::span<const int16_t> s) override {
        std::vector<uint8_t> bytes(s.size() * 2);
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Splitting the value by shifts fixes little-endian order whatever the host's own
            // order: -2 becomes 0xFFFE and goes out as FE FF.
            const auto v = static_cast<uint16_t>(s[i]);
            bytes[2 * i] = static_cast<uint8_t>(v);
            bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        write_all(fd_, bytes, "writing samples");
    }
    // Nothing is buffered between calls, and the descriptor stays open for its owner, so there is
    // nothing to complete or to take back.
    void finish() override {}
    void abort() override {}

private:
    int fd_;
    unsigned rate_;
};

// Full scale 1.0 to 16 bits; louder samples (a float file may hold them)
// clip rather than wrap, and a NaN is silence.
int16_t to_int16(float x) {
    constexpr float full_scale = 32768.0f;
    // Must come before the comparisons: they are all false for a NaN, which would then reach the
    // cast, where its conversion is undefined.
    if (std::isnan(x)) return 0;
    const float v = std::nearbyint(x * full_scale);
    if (v <= -full_scale) return INT16_MIN;
    // The positive side has one step less than the negative: 1.0 scales to 32768 and is held at
    // 32767, while -1.0 gives exactly -32768. 0.5 gives 16384 and passes through.
    if (v >= full_scale - 1) return INT16_MAX;
    return static_cast<int16_t>(v);
}

std::string format_name(int format) {
    SF_FORMAT_INFO info{};
    // Only the container type is looked up, so the name doesn't tell the sample encoding.
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
    return "audio";
}

class FileSource final : public AudioSource {
public:
    FileSource(const std::string &path, int channel) : path_(path), channel_(channel) {
        if (!fs::exists(path)) throw Error(path + ": no such file");
        if (fs::is_directory(path)) throw Error(path + ": is a folder, not an audio file");
        file_ = sf_open(path.c_str(), SFM_READ, &info_);
        if (!file_) throw Error(path + ": cannot read it as audio (" + sf_strerror(nullptr) + ")");
        if (info_.channels < 1 || info_.samplerate < 1) {
            // The destructor doesn't run for an object whose constructor throws, so each refusal
            // after sf_open has to close the file itself.
            sf_close(file_);
            throw Error(path + ": no audio channels");
        }
        if (channel < 0 || channel >= info_.channels) {
            sf_close(file_);
            throw Error(path + ": no channel " + std::to_string(channel + 1) + " (the file has " +
                        std::to_string(info_.channels) + ")");
        }
    }
    ~FileSource() override { sf_close(file_); }
    unsigned rate() const override { return static_cast<unsigned>(info_.samplerate); }
    uint64_t length() const override {
        // A negative frame count would turn into a huge length in the unsigned cast; it reads as
        // 0, the value for unknown.
        return static_cast<uint64_t>(std::max<sf_count_t>(info_.frames, 0));
    }
    // Samples come in as floats at full scale 1.0, whatever the file holds:
    // libsndfile scales every integer format to that range, but hands out a
    // float or double file's values unscaled when asked for integers (a
    // recording at full scale 1.0 would read as silence). Its own rescaling
    // of floats measures the whole file first, which a pipe cannot do.
    std::size_t read(int16_t *buf, std::size_t n) override {
        const auto ch = static_cast<std::size_t>(info_.channels);
        // 16-bit samples as they are: the same values as through floats, at
        // a fraction of the cost.
        if ((info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
            // With one channel a frame is one sample, so libsndfile can fill the caller's buffer
            // directly.
            if (ch == 1) return read_shorts(buf, n);
            shorts_.resize(n * ch);
            const std::size_t count = read_shorts(shorts_.data(), n);
            for (std::size_t i = 0; i < count; ++i)
                buf[i] = shorts_[i * ch + static_cast<std::size_t>(channel_)];
            return count;
        }
        frames_.resize(n * ch);
        const sf_count_t got = sf_readf_float(file_, frames_.data(), static_cast<sf_count_t>(n));
        check();
        const auto count = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
        for (std::size_t i = 0; i < count; ++i)
            buf[i] = to_int16(frames_[i * ch + static_cast<std::size_t>(channel_)]);
        return count;
    }
    std::string describe() const override {
        std::string s = path_ + " (" + format_name(info_.format) + ", " +
                        std::to_string(info_.samplerate) + " Hz";
        if (info_.channels > 1)
            s += ", channel " + std::to_string(channel_ + 1) + " of " +
                 std::to_string(info_.channels);
        return s + ")";
    }

private:
    // n frames into out (n times the channels), the count read back.
    std::size_t read_shorts(int16_t *out, std::size_t n) {
        const sf_count_t got = sf_readf_short(file_, out, static_cast<sf_count_t>(n));
        check();
        return static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
    }
    void check() {
        // A truncated file reads short and ends; only real faults are errors.
        const int err = sf_error(file_);
        if (err != SF_ERR_NO_ERROR) throw Error(path_ + ": " + sf_strerror(file_));
    }
    std::string path_;
    int channel_;
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading;
    // sf_open then fills it in.
    SF_INFO info_{};
    SNDFILE *file_ = nullptr;
    // This buffer and the next keep their storage between reads, which saves an allocation per
    // call.
    std::vector<float> frames_;
    std::vector<int16_t> shorts_;
};

class RawFileSource final : public AudioSource {
public:
    RawFileSource(const std::string &path, unsigned rate) {
        // Opening a folder read-only succeeds on POSIX systems, and the failure would come only at
        // the first read, with a less helpful message.
        if (fs::is_directory(path)) throw Error(path + ": is a folder, not an audio file");
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw Error(path + ": " +
                        (errno == ENOENT ? std::string("no such file") : std::strerror(errno)));
        // The inner source borrows the descriptor and never closes it; this class does. The path
        // serves as its name, so read errors name the file.
        raw_ = std::make_unique<RawSource>(fd_, rate, path);
    }
    ~RawFileSource() override { ::close(fd_); }
    unsigned rate() const override { return raw_->rate(); }
    std::size_t read(int16_t *buf, std::size_t n) override { return raw_->read(buf, n); }
    std::string describe() const override { return raw_->describe(); }

private:
    int fd_ = -1;
    std::unique_ptr<RawSource> raw_;
};

struct Extension {
    const char *ext;
    int format;
};

// Entries are matched exactly, dot included, against a lower-cased extension, so new ones must be
// in lower case.
constexpr Extension extensions[] = {
    {".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {".aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {".aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {".au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    {".caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
    {".w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
    {".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {".raw", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
    {".s16", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
};

class FileSink final : public AudioSink {
public:
    FileSink(const std::string &path, unsigned rate) : path_(path), rate_(rate) {
        const fs::path target(path);
        const std::string ext = lower(target.extension().string());
        // Stays in force when the path has no extension; an extension missing from the table is
        // refused instead of falling back to WAV.
        int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        if (!ext.empty()) {
            const auto *found = std::find_if(std::begin(extensions), std::end(extensions),
                                             [&ext](const Extension &e) { return ext == e.ext; });
            if (found == std::end(extensions))
                throw Error(path + ": unknown audio file type '" + ext +
                            "' (use .wav, .flac, .aiff, .au, .caf, .w64, .ogg or .raw)");
            format = found->format;
        }
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = 1;
        info.format = format;
        // Asked before anything is opened, so a rate or format that libsndfile refuses leaves no
        // file behind.
        if (!sf_format_check(&info))
            throw Error(path + ": this file type cannot hold 16-bit mono audio at " +
                        std::to_string(rate) + " Hz");
        if (fs::is_directory(target)) throw Error(path + ": is a folder");
        int fd = -1;
        // A device or pipe must be written where it is: renaming a finished file over it would
        // replace it with an ordinary file.
        if (is_special_file(path)) {
            fd = open_in_place(path);
        } else {
            pending_ = std::make_unique<PendingFile>(path);
            fd = pending_->release_fd();
        }
        // SF_TRUE hands the descriptor to libsndfile, which closes it in sf_close(); pending_
        // keeps only the file's name to look after.
        file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (!file_) {
            pending_.reset();
            throw Error(path + ": " + sf_strerror(nullptr));
        }
    }
    ~FileSink() override { abort(); }
    unsigned rate() const override { return rate_; }
    void write(std::span<const int16_t> s) override {
        // file_ is null after finish() or abort(), so it doubles as the mark of a closed sink.
        if (!file_) throw Error(path_ + ": written after it was closed");
        const sf_count_t n = sf_write_short(file_, s.data(), static_cast<sf_count_t>(s.size()));
        if (n != static_cast<sf_count_t>(s.size())) throw Error(path_ + ": " + sf_strerror(file_));
    }
    void finish() override {
        if (!file_) return;
        sf_write_sync(file_);
        const int err = sf_close(file_);
        // Cleared before the result is looked at: the handle is gone even when closing failed, and
        // abort() from the destructor must not close it a second time.
        file_ = nullptr;
        if (err != 0) {
            pending_.reset();
            throw Error(path_ + ": " + sf_error_number(err));
        }
        // Comes after sf_close(), which completes the header and may still report an error. Only a
        // file that closed without one gets the requested name.
        if (pending_) pending_->publish();
        pending_.reset();
    }
    // Does nothing after finish(), which leaves both file_ and pending_ empty, so the destructor
    // can call it in every case.
    void abort() override {
        if (file_) {
            sf_close(file_);
            file_ = nullptr;
        }
        pending_.reset();
    }

private:
    std::string path_;
    std::unique_ptr<PendingFile> pending_;  // none for a device or pipe, written in place
    unsigned rate_;
    SNDFILE *file_ = nullptr;
};

}  // namespace

std::size_t MemorySource::read(int16_t *buf, std::size_t n) {
    // pos_ never passes the size, so the subtraction can't wrap. Ten samples read four at a time
    // give 4, 4, 2 and then 0, the end.
    const std::size_t count = std::min(n, samples_.size() - pos_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(pos_), count, buf);
    pos_ += count;
    return count;
}

std::unique_ptr<AudioSource> raw_source(int fd, unsigned rate, std::string name) {
    return std::make_unique<RawSource>(fd, rate, std::move(name));
}

std::unique_ptr<AudioSink> raw_sink(int fd, unsigned rate) {
    return std::make_unique<RawSink>(fd, rate);
}

std::unique_ptr<AudioSource> open_source(const std::string &path, unsigned raw_rate, int channel) {
    if (path == "-") return raw_source(STDIN_FILENO, raw_rate);
    // Headerless files, as send writes them for .raw and .s16: the rate
    // comes from the user, like that of a pipe.
    const std::string ext = lower(fs::path(path).extension().string());
    if (ext == ".raw" || ext == ".s16") {
        // channel counts from 0, so the default passes and any other choice is refused rather than
        // ignored.
        if (channel != 0) throw Error(path + ": raw samples have one channel only");
        return std::make_unique<RawFileSource>(path, raw_rate);
    }
    // raw_rate is not used here: the rate comes from the opened file.
    return std::make_unique<FileSource>(path, channel);
}

std::unique_ptr<AudioSink> open_sink(const std::string &path, unsigned rate) {
    if (path == "-") return raw_sink(STDOUT_FILENO, rate);
    return std::make_unique<FileSink>(path, rate);
}

}  // namespace chorus
