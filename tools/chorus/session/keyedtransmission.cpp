#include "session/keyedtransmission.h"

#include <algorithm>
#include <vector>

#include "base/stop.h"

namespace chorus {

uint64_t write_silence(AudioSink &sink, std::size_t samples) {
    const std::vector<int16_t> quiet(samples, 0);
    if (!quiet.empty()) sink.write(quiet);
    return samples;
}

uint64_t keyed_transmission(Transmitter &tx, std::span<const uint8_t> bytes, AudioSink &sink,
                            Ptt &ptt, std::chrono::milliseconds txdelay,
                            std::chrono::milliseconds txtail, bool live) {
    const auto samples_in = [&sink](std::chrono::milliseconds d) {
        return static_cast<std::size_t>(uint64_t{sink.rate()} * static_cast<uint64_t>(d.count()) /
                                        1000);
    };
    if (!live) {
        // A recording of the air's timing: the delays as silence, the audio
        // streamed as it is made.
        uint64_t total = write_silence(sink, samples_in(txdelay));
        total += tx.transmit(bytes, [&sink](std::span<const int16_t> hop) { sink.write(hop); });
        return total + write_silence(sink, samples_in(txtail));
    }
    // The whole transmission is modulated before keying: once the sound
    // card starts playing, the writer only copies memory and cannot fall
    // behind the card, even on a busy machine.
    std::vector<int16_t> audio;
    tx.transmit(bytes, [&](std::span<const int16_t> hop) {
        audio.insert(audio.end(), hop.begin(), hop.end());
    });
    uint64_t total = 0;
    Keying keyed(ptt, txdelay);
    // Written in 0.1 s steps, so that Ctrl-C ends the transmission promptly.
    const std::size_t step = std::max<std::size_t>(sink.rate() / 10, 1);
    for (std::size_t at = 0; at < audio.size() && !stop_requested(); at += step) {
        const std::size_t n = std::min(step, audio.size() - at);
        sink.write(std::span<const int16_t>(audio).subspan(at, n));
        total += n;
    }
    if (stop_requested()) {
        sink.abort();  // silence now, not the rest of the buffer
        return total;  // Keying's destructor releases at once
    }
    sink.finish();  // played out before the tail starts
    keyed.release(txtail);
    return total;
}

}  // namespace chorus
