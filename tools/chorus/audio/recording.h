// Keeps the audio a receiver hears: a source that writes everything read
// through it to a sink, so that a reception can be examined or decoded
// again later.
#ifndef CHORUS_TOOLS_RECORDING_H
#define CHORUS_TOOLS_RECORDING_H

#include <memory>
#include <string>

#include "audio/audio.h"

namespace chorus {

class RecordingSource final : public AudioSource {
public:
    RecordingSource(std::unique_ptr<AudioSource> source, std::unique_ptr<AudioSink> sink);
    // Finalises the recording: it holds what was heard up to an error too.
    ~RecordingSource() override;

    unsigned rate() const override { return source_->rate(); }
    std::size_t read(int16_t *buf, std::size_t n) override;
    uint64_t overruns() const override { return source_->overruns(); }
    std::string describe() const override { return source_->describe(); }
    // Completes the file now; reads after it are no longer recorded.
    void finish();

private:
    std::unique_ptr<AudioSource> source_;
    std::unique_ptr<AudioSink> sink_;
    bool finished_ = false;
};

// Records source into path (a WAV file unless the extension names another
// format), at the source's rate. An existing file is kept unless force.
// Throws Error.
std::unique_ptr<RecordingSource> record(std::unique_ptr<AudioSource> source,
                                        const std::string &path, bool force);

}  // namespace chorus

#endif
