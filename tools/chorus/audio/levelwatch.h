// Levels of the audio passing through a source or a sink, taken with the
// one meter (audiolevel.h) and handed over once a second of audio, and a
// transmit level below the plug-in's full scale.
#ifndef CHORUS_TOOLS_LEVELWATCH_H
#define CHORUS_TOOLS_LEVELWATCH_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/audiolevel.h"

namespace chorus {

// Called with each second's level, and with the rest at the end of a sink.
using LevelReport = std::function<void(const AudioLevel &)>;

// Lowest transmit level offered: far below any use, still above the noise
// of 16-bit samples.
inline constexpr double min_level_db = -40;

// A source read through: every sample metered, and the samples read so far
// counted (for progress).
class MeteredSource final : public AudioSource {
public:
    MeteredSource(AudioSource &inner, LevelReport report);
    unsigned rate() const override { return inner_.rate(); }
    std::size_t read(int16_t *buf, std::size_t n) override;
    uint64_t overruns() const override { return inner_.overruns(); }
    uint64_t length() const override { return inner_.length(); }
    std::string describe() const override { return inner_.describe(); }
    uint64_t samples_read() const { return read_; }
    // Called after every read (progress).
    void after_read(std::function<void()> f) { after_read_ = std::move(f); }

private:
    AudioSource &inner_;
    LevelReport report_;
    std::function<void()> after_read_;
    LevelMeter meter_;
    uint64_t read_ = 0;
    uint64_t in_stretch_ = 0;
};

// A sink written through at a level in dB below the audio given (0: as
// given), every sample metered after the change.
class LevelledSink final : public AudioSink {
public:
    LevelledSink(AudioSink &inner, double level_db, LevelReport report);
    unsigned rate() const override { return inner_.rate(); }
    void write(std::span<const int16_t> samples) override;
    void finish() override;
    void abort() override { inner_.abort(); }
    uint64_t underruns() const override { return inner_.underruns(); }
    uint64_t samples_written() const { return written_; }
    // Called after every write (progress).
    void after_write(std::function<void()> f) { after_write_ = std::move(f); }
    // Samples at full scale in everything written.
    uint64_t clipped() const { return clipped_; }

private:
    void hand_over();

    AudioSink &inner_;
    double level_db_;
    LevelReport report_;
    std::function<void()> after_write_;
    LevelMeter meter_;
    std::vector<int16_t> scaled_;
    uint64_t written_ = 0;
    uint64_t in_stretch_ = 0;
    uint64_t clipped_ = 0;
};

// Warnings of input clipping, one per stretch of audio at most so that a
// loud input does not flood the report. What to do about it depends on
// where the audio comes from: a sound card's capture level can be lowered
// now, a recording's only when it is made again.
class ClipWarner {
public:
    static constexpr double every_seconds = 10;
    explicit ClipWarner(bool live) : live_(live) {}
    // The warning for a second's level heard at t seconds, if it is due.
    std::optional<std::string> check(const AudioLevel &level, double t);

private:
    bool live_;
    double last_ = -every_seconds;
};

// The TNC's input level in its log: a line once a minute of audio, and
// clipping warnings as they come.
class InputLevelLog {
public:
    static constexpr double every_seconds = 60;
    // live: a sound card (else a recording or a pipe).
    InputLevelLog(unsigned rate, bool live) : rate_(rate), clipping_(live) {}
    // A second's level (MeteredSource's report).
    void heard(const AudioLevel &level);

private:
    unsigned rate_;
    double seconds_ = 0;
    double next_line_ = 1;  // the first after a second: the input is alive
    ClipWarner clipping_;
};

// Samples scaled by a level in dB (at most 0), rounded.
void scale(std::span<const int16_t> in, double level_db, std::vector<int16_t> &out);

}  // namespace chorus

#endif
