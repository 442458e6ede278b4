// Cost of the DSP primitives per call. The receiver runs one resample per 32
// host samples and one fft64 per 16 internal samples; items/s below are host
// samples (resample) or transforms (fft64) per second, so dividing by the
// host rate gives the real-time factor of that stage alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "dsp/fft64.h"
#include "dsp/resampler.h"
#include "dsp/tables.h"

namespace {

// Internal rate at 2500 bit/s.
const double fsint = 2500 * static_cast<double>(static_cast<float>(16.0 / 15.0));

std::vector<cplx> noise(std::size_t n) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cplx> v(n);
    for (cplx &c : v) c = cplx{u(gen), u(gen)};
    return v;
}

// range(0): host rate in Hz; range(1): 0 receive, 1 transmit.
void BM_resample(benchmark::State &state) {
    const auto samprate = static_cast<unsigned>(state.range(0));
    const bool transmit = state.range(1) != 0;
    auto rs = std::make_unique<resampler>();
    if (transmit) {
        resamplerdesign(*rs, static_cast<float>(samprate / fsint), 0.1f, 0.9f);
    } else {
        const auto ratio = static_cast<float>(fsint / samprate);
        resamplerdesign(*rs, ratio, static_cast<float>(0.1 * ratio),
                        static_cast<float>(0.9 * ratio));
    }
    const std::vector<cplx> in = noise(rsblock * 64);
    std::vector<cplx> out(1024);
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(resample(*rs, in.data() + at, out.data()));
        benchmark::ClobberMemory();
        at = (at + rsblock) % in.size();
    }
    // Host samples handled per call: 32 in on receive, the outputs on transmit.
    const double perhost = transmit ? rsblock / static_cast<double>(rs->rsstep) : rsblock;
    state.SetItemsProcessed(
        static_cast<int64_t>(static_cast<double>(state.iterations()) * perhost));
}
BENCHMARK(BM_resample)->Args({8000, 0})->Args({48000, 0})->Args({8000, 1})->Args({48000, 1});

void BM_fft64(benchmark::State &state) {
    maketables();
    const std::vector<cplx> in = noise(fftsize);
    std::vector<cplx> out(fftsize);
    const float *win = state.range(0) ? rxdatawin : nullptr;
    for (auto _ : state) {
        fft64(in.data(), out.data(), win);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fft64)->Arg(0)->Arg(1);

void BM_resamplerdesign(benchmark::State &state) {
    auto rs = std::make_unique<resampler>();
    for (auto _ : state) {
        resamplerdesign(*rs, 0.33333334f, 0.033333335f, 0.3f);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_resamplerdesign)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
