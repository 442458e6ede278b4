/*
 * Measures audio on its way through a source or sink and turns the levels into log lines and
 * clipping warnings. Both wrappers pass samples through the inner object, feed a meter and hand
 * its level to the report callback once at least a second of samples has gathered. The sink may
 * first lower the level with scale(). InputLevelLog takes such reports, adds up the audio time
 * from their sample counts and asks ClipWarner whether a warning is due.
 */
#include "audio/levelwatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/logline.h"

namespace chorus {

namespace {

// Capped at 0 dB, so the gain is at most 1 and a scaled sample still fits 16 bits: -20 dB gives
// 0.1, +6 dB gives 1.
double gain_of(double level_db) {
    return std::pow(10.0, std::min(level_db, 0.0) / 20.0);
}

}  // namespace

void scale(std::span<const int16_t> in, double level_db, std::vector<int16_t> &out) {
    const double gain = gain_of(level_db);
    out.resize(in.size());
    std::transform(in.begin(), in.end(), out.begin(),
                   [gain](int16_t s) { return static_cast<int16_t>(std::lround(s * gain)); });
}

std::optional<std::string> ClipWarner::check(const AudioLevel &level, double t) {
    // last_ starts at -10, so the first clipping is reported at once; after a warning at 3 s the
    // next can come from 13 s.
    if (level.clipped == 0 || t - last_ < every_seconds) return {};
    last_ = t;
    return "input clipping: " + std::to_string(level.clipped) +
           " samples at full scale in a second (" + describe(level) + "); " +
           (live_ ? "lower the capture level until none are"
                  : "the input was recorded at too high a capture level");
}

void InputLevelLog::heard(const AudioLevel &level) {
    seconds_ += static_cast<double>(level.samples) / rate_;
    if (const auto warning = clipping_.check(level, seconds_))
        log_line("chorus tnc: warning: %s", warning->c_str());
    // The small tolerance keeps rounding in the summed seconds from putting a line off until the
    // next report.
    if (seconds_ + 1e-9 < next_line_) return;
    next_line_ = seconds_ + every_seconds;
    log_line("chorus tnc: input level %s", describe(level).c_str());
}

MeteredSource::MeteredSource(AudioSource &inner, LevelReport report)
    : inner_(inner), report_(std::move(report)) {}

std::size_t MeteredSource::read(int16_t *buf, std::size_t n) {
    const std::size_t got = inner_.read(buf, n);
    meter_.add(std::span<const int16_t>(buf, got));
    read_ += got;
    in_stretch_ += got;
    if (in_stretch_ >= rate()) {
        // A long read can overshoot the second; the excess belongs to this report and is not
        // carried into the next.
        in_stretch_ = 0;
        const AudioLevel level = meter_.take();
        if (report_) report_(level);
    }
    if (after_read_) after_read_();
    return got;
}

LevelledSink::LevelledSink(AudioSink &inner, double level_db, LevelReport report)
    : inner_(inner), level_db_(level_db), report_(std::move(report)) {}

void LevelledSink::write(std::span<const int16_t> samples) {
    if (level_db_ < 0) {
        scale(samples, level_db_, scaled_);
        samples = scaled_;
    }
    inner_.write(samples);
    meter_.add(samples);
    written_ += samples.size();
    in_stretch_ += samples.size();
    if (in_stretch_ >= rate()) hand_over();
    if (after_write_) after_write_();
}

void LevelledSink::finish() {
    inner_.finish();
    // Reports the last partial second, and only if there is one; clipped() includes it from here
    // on.
    if (in_stretch_ > 0) hand_over();
}

void LevelledSink::hand_over() {
    in_stretch_ = 0;
    const AudioLevel level = meter_.take();
    clipped_ += level.clipped;
    if (report_) report_(level);
}

}  // namespace chorus
