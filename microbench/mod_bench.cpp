// Transmit speed: audio seconds produced per CPU second by modmodulate, in
// the data phase (the host always has bytes), at 8000 and 48000 Hz.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "chorus.h"
#include "iface/config.h"

namespace {

// Endless pseudo-random bytes, so that the transmission stays in its data
// phase, where every hop reads, encodes, interleaves and maps two words.
struct noisesource {
    uint32_t state = 12345;
    static int read(void *user, unsigned char *buf, int) {
        auto &src = *static_cast<noisesource *>(user);
        src.state = src.state * 1664525u + 1013904223u;
        buf[0] = static_cast<unsigned char>(src.state >> 24);
        return 1;
    }
};

void modulate(benchmark::State &state) {
    const auto samprate = static_cast<unsigned>(state.range(0));
    noisesource src;
    int preferred = 0;
    modstate *s = modconfig(&preferred, nullptr);
    modsetcallbacks(s, noisesource::read, &src);
    modinit(s, samprate);
    std::vector<int16_t> buf(bufsizefor(samprate, 2500));
    // Past tune, preamble and reference symbols into the data.
    for (int i = 0; i < 100; ++i) modmodulate(s, buf.data(), static_cast<unsigned>(buf.size()));
    int64_t samples = 0;
    for (auto _ : state) {
        samples += modmodulate(s, buf.data(), static_cast<unsigned>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    modkill(s);
    // Audio seconds per CPU second.
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(samples) / samprate, benchmark::Counter::kIsRate);
}

BENCHMARK(modulate)->Arg(8000)->Arg(48000);

}  // namespace

BENCHMARK_MAIN();
