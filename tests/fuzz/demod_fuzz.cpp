// Arbitrary audio into the demodulator at any sample rate (valid or not)
// and any block size: the first input bytes choose both, the rest are the
// samples. Whatever it hears, the receiver must not fail.
#include "chorus.h"
#include "fuzzinput.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

int on_state(void *, int state) {
    FUZZ_CHECK(state == 0 || state == 1);
    return 0;
}
int on_byte(void *, const unsigned char *, int count) {
    FUZZ_CHECK(count == 1);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    // Mostly rates the plug-in takes, now and then one it refuses.
    const uint32_t r = in.take(3);
    const unsigned rate = r & 0x800000 ? r & 0x7FFFF : 1000 + (r & 0x7FFFF) % 383001;
    const auto block = static_cast<int>(in.take(2) % 2048) + 1;
    const uint32_t settings = in.take(1);
    // A few waveforms: bit rate and code change the receiver's whole chain.
    const std::string bitrate = std::to_string(1000 + 500 * (settings % 9));
    const std::string fectype = std::to_string((settings >> 4) % 4);
    const char *params[5] = {bitrate.c_str(), nullptr, fectype.c_str(), nullptr, nullptr};

    int preferred = 0, bits = 0;
    demodstate *demod = demodconfig(&preferred, params);
    FUZZ_CHECK(demod != nullptr);
    demodsetcallbacks(demod, on_state, on_byte, nullptr);
    demodinit(demod, rate, &bits);
    const auto raw = in.rest();
    std::vector<int16_t> samples(raw.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); i += static_cast<std::size_t>(block)) {
        const auto n = std::min(samples.size() - i, static_cast<std::size_t>(block));
        demoddemodulate(demod, samples.data() + i, static_cast<int>(n));
    }
    demodkill(demod);
    return 0;
}
