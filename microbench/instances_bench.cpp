// How many receivers one core carries at 48000 Hz, and what it costs to set
// an instance up (demod_bench reports the instances' sizes).
//
// A host serving several channels (or several bit rates on one channel) runs
// one demodulator per stream on the same thread; their states then compete
// for the cache, which a single-instance benchmark does not show. Here N
// demodulators take turns on 10 ms blocks of the same recorded transmission,
// each at its own position in it, and "aggregate" counts the audio seconds
// all of them together process per CPU second: the number of such streams
// one core keeps up with in real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "chorus.h"
#include "iface/config.h"

namespace {

constexpr unsigned kRate = 48000;
constexpr std::size_t kBlock = kRate / 100;  // 10 ms, a usual sound-card period

struct bytesource {
    std::mt19937 rng{7};
    int left = 0;
    static int read(void *user, unsigned char *buf, int) {
        auto &src = *static_cast<bytesource *>(user);
        if (src.left == 0) return 0;
        --src.left;
        buf[0] = static_cast<unsigned char>(src.rng());
        return 1;
    }
};

// About 13 s at 48000 Hz: a transmission of 1000 random bytes with the
// default settings, 2 s of silence after it, and noise at 10 dB S/N in
// 3000 Hz throughout, so that the receivers pass through every phase
// (search, tune, preamble, data, carrier loss) as they loop over it.
const std::vector<int16_t> &recording() {
    static const std::vector<int16_t> audio = [] {
        bytesource src;
        src.left = 1000;
        int preferred = 0;
        modstate *m = modconfig(&preferred, nullptr);
        modsetcallbacks(m, bytesource::read, &src);
        modinit(m, kRate);
        std::vector<float> clean;
        std::vector<int16_t> hop(bufsizefor(kRate, 2500));
        for (int n; (n = modmodulate(m, hop.data(), static_cast<unsigned>(hop.size()))) > 0;)
            clean.insert(clean.end(), hop.begin(), hop.begin() + n);
        modkill(m);
        double power = 0;
        for (const float v : clean) power += static_cast<double>(v) * v;
        power /= static_cast<double>(clean.size());
        clean.resize(clean.size() + 2 * kRate, 0.0f);
        // Noise variance in the full band for 10 dB in 3000 Hz.
        const double sigma = std::sqrt(power / 10.0 * (kRate / 2.0) / 3000.0);
        std::mt19937 rng(11);
        std::normal_distribution<double> noise(0.0, sigma);
        std::vector<int16_t> out(clean.size());
        for (std::size_t i = 0; i < clean.size(); ++i) {
            const double v = std::nearbyint(0.5 * clean[i] + noise(rng));
            out[i] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
        }
        out.resize(out.size() / kBlock * kBlock);
        return out;
    }();
    return audio;
}

int ignore_state(void *, int) {
    return 0;
}
int ignore_bytes(void *, const unsigned char *, int) {
    return 0;
}

demodstate *make_demod() {
    int preferred = 0;
    demodstate *d = demodconfig(&preferred, nullptr);
    demodsetcallbacks(d, ignore_state, ignore_bytes, nullptr);
    int bitrate = 0;
    demodinit(d, kRate, &bitrate);
    return d;
}

void concurrent_demodulators(benchmark::State &state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<int16_t> &audio = recording();
    const std::size_t blocks = audio.size() / kBlock;
    std::vector<demodstate *> demods;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < count; ++i) {
        demods.push_back(make_demod());
        at.push_back(i * blocks / count);  // spread over the recording
    }
    int64_t samples = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            demoddemodulate(demods[i], audio.data() + at[i] * kBlock, static_cast<int>(kBlock));
            at[i] = (at[i] + 1) % blocks;
        }
        samples += static_cast<int64_t>(count * kBlock);
    }
    for (demodstate *d : demods) demodkill(d);
    state.counters["aggregate"] =
        benchmark::Counter(static_cast<double>(samples) / kRate, benchmark::Counter::kIsRate);
    state.counters["per_instance"] =
        benchmark::Counter(static_cast<double>(samples) / kRate / static_cast<double>(count),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(concurrent_demodulators)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond);

// Creation to destruction of one instance at 48000 Hz, resampler design
// included: what a host pays to open a channel.
void demod_lifecycle(benchmark::State &state) {
    for (auto _ : state) {
        demodstate *d = make_demod();
        benchmark::DoNotOptimize(d);
        demodkill(d);
    }
}
BENCHMARK(demod_lifecycle)->Unit(benchmark::kMicrosecond);

void mod_lifecycle(benchmark::State &state) {
    for (auto _ : state) {
        int preferred = 0;
        modstate *m = modconfig(&preferred, nullptr);
        modsetcallbacks(m, bytesource::read, nullptr);
        modinit(m, kRate);
        benchmark::DoNotOptimize(m);
        modkill(m);
    }
}
BENCHMARK(mod_lifecycle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
