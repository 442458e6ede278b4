// The plug-in's five configuration strings, as any host may pass them
// (null, empty, huge numbers, signs, bases, junk): both instance kinds are
// created, bound to a rate and run for a moment. The plug-in never refuses
// a value, so it must never fail on one either.
#include "chorus.h"
#include "fuzzinput.h"

#include <string>
#include <vector>

namespace {

int give_byte(void *user, unsigned char *buf, int) {
    auto &left = *static_cast<int *>(user);
    if (left <= 0) return 0;
    buf[0] = static_cast<unsigned char>(left--);
    return 1;
}
int on_state(void *, int) {
    return 0;
}
int on_byte(void *, const unsigned char *, int) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const uint32_t nulls = in.take(1);  // which strings are null
    // Five strings separated by NUL bytes in the rest of the input.
    std::vector<std::string> text(5);
    std::size_t k = 0;
    for (const uint8_t b : in.rest()) {
        if (b == 0) {
            if (++k == text.size()) break;
        } else {
            text[k].push_back(static_cast<char>(b));
        }
    }
    const char *params[5];
    for (std::size_t i = 0; i < 5; ++i) params[i] = (nulls >> i) & 1 ? nullptr : text[i].c_str();

    int rate = 0;
    modstate *mod = modconfig(&rate, params);
    FUZZ_CHECK(mod != nullptr);
    FUZZ_CHECK(rate >= 1000 && rate <= 384000);
    int left = 8;
    modsetcallbacks(mod, give_byte, &left);
    modinit(mod, static_cast<unsigned>(rate));
    std::vector<int16_t> audio;
    std::vector<int16_t> hop(4096);
    // The start of a transmission: tune tones and preamble are what the
    // settings shape most; the data phase is the other targets' ground.
    for (int i = 0; i < 64; ++i) {
        const int n = modmodulate(mod, hop.data(), static_cast<unsigned>(hop.size()));
        FUZZ_CHECK(n >= 0 && n <= static_cast<int>(hop.size()));
        if (n == 0) break;
        audio.insert(audio.end(), hop.begin(), hop.begin() + n);
    }
    modkill(mod);

    int rxrate = 0, bitrate = 0;
    demodstate *demod = demodconfig(&rxrate, params);
    FUZZ_CHECK(demod != nullptr);
    FUZZ_CHECK(rxrate == rate);
    demodsetcallbacks(demod, on_state, on_byte, nullptr);
    demodinit(demod, static_cast<unsigned>(rxrate), &bitrate);
    FUZZ_CHECK(bitrate >= 1000 && bitrate <= 5000);
    demoddemodulate(demod, audio.data(), static_cast<int>(audio.size()));
    demodkill(demod);
    return 0;
}
