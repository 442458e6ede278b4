/*
 * Passes audio from a source to its reader and copies each block into a sink on the way. The
 * copying ends at the first finish(), explicit or from the destructor, while reads go on
 * delivering audio.
 */
#include "audio/recording.h"
#include "base/error.h"

#include <filesystem>
#include <stdexcept>

namespace chorus {

RecordingSource::RecordingSource(std::unique_ptr<AudioSource> source,
                                 std::unique_ptr<AudioSink> sink)
    : source_(std::move(source)), sink_(std::move(sink)) {}

RecordingSource::~RecordingSource() {
    try {
        finish();
    } catch (const std::runtime_error &) {
        // Nothing more can be done for the file at this point.
    }
}

std::size_t RecordingSource::read(int16_t *buf, std::size_t n) {
    const std::size_t got = source_->read(buf, n);
    if (!finished_ && got > 0) sink_->write(std::span<const int16_t>(buf, got));
    return got;
}

void RecordingSource::finish() {
    // The flag is set before the sink is finished, so if that throws, the destructor does not try
    // again.
    if (finished_) return;
    finished_ = true;
    sink_->finish();
}

std::unique_ptr<RecordingSource> record(std::unique_ptr<AudioSource> source,
                                        const std::string &path, bool force) {
    if (path == "-") throw Error("--record needs a file name, not standard output");
    if (!force && std::filesystem::exists(path))
        throw Error(path + ": exists (--force overwrites it)");
    // The rate is read here because the source is moved away on the next line.
    auto sink = open_sink(path, source->rate());
    return std::make_unique<RecordingSource>(std::move(source), std::move(sink));
}

}  // namespace chorus
