// Receive speed: audio seconds that demoddemodulate consumes per CPU second,
// fed with a real transmission (tune tones, preamble, 200 bytes of data,
// flush, fill) followed by a little silence, in blocks of 4096 samples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "chorus.h"
#include "iface/footprint.h"

namespace {

// The read position only moves forward, so one instance feeds a single transmission.
struct source {
    std::vector<uint8_t> data;
    size_t next = 0;
};

// Ignores the length, which is always 1; returning 0 once the data runs out makes the modulator
// wind down.
int readbyte(void *user, unsigned char *buf, int) {
    auto *src = static_cast<source *>(user);
    if (src->next >= src->data.size()) return 0;
    buf[0] = src->data[src->next++];
    return 1;
}

std::vector<int16_t> transmission(unsigned samprate) {
    source src;
    // Since 37 is odd, the 200 values stay distinct modulo 256: 11, 48, 85 and so on.
    for (int i = 0; i < 200; ++i) src.data.push_back(static_cast<uint8_t>(i * 37 + 11));
    int preferred = 0;
    modstate *m = modconfig(&preferred, nullptr);
    modsetcallbacks(m, readbyte, &src);
    modinit(m, samprate);
    // The hop buffer must reach the modulator's minimum, 592 samples at 48000 Hz, or the first
    // call returns 0 and no audio results.
    std::vector<int16_t> audio, hop(20000);
    // Must stop at the first 0, because another call would start a new transmission.
    for (int n; (n = modmodulate(m, hop.data(), static_cast<unsigned>(hop.size()))) > 0;)
        audio.insert(audio.end(), hop.begin(), hop.begin() + n);
    modkill(m);
    // A quarter second, 2000 samples at 8000 Hz, outlasts the receiver's own carrier hold of at
    // most 0.14 s.
    audio.resize(audio.size() + samprate / 4, 0);
    return audio;
}

int ignorestate(void *, int) {
    return 0;
}
int ignorebytes(void *, const unsigned char *, int) {
    return 0;
}

void demodulate(benchmark::State &state) {
    const auto samprate = static_cast<unsigned>(state.range(0));
    // Built before the timed loop, so modulation costs are not measured.
    const std::vector<int16_t> audio = transmission(samprate);
    int preferred = 0, bitrate = 0;
    demodstate *d = demodconfig(&preferred, nullptr);
    demodsetcallbacks(d, ignorestate, ignorebytes, nullptr);
    demodinit(d, samprate, &bitrate);
    constexpr size_t block = 4096;
    for (auto _ : state) {
        for (size_t at = 0; at < audio.size(); at += block) {
            // The last block is shorter unless the length divides by 4096.
            const size_t n = std::min(block, audio.size() - at);
            demoddemodulate(d, audio.data() + at, static_cast<int>(n));
        }
        benchmark::ClobberMemory();
    }
    demodkill(d);
    const double seconds = static_cast<double>(audio.size()) / samprate;
    // kIsRate divides the total by elapsed time: 100 passes over 3 s of audio in 2 s read as 150.
    state.counters["realtime_x"] = benchmark::Counter(
        seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["modstate_bytes"] = static_cast<double>(modstatebytes());
    state.counters["demodstate_bytes"] = static_cast<double>(demodstatebytes());
}

BENCHMARK(demodulate)->Arg(8000)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
