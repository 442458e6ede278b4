// Whatever bytes arrive as a frame: parsing and the monitor line read
// nothing outside them, a frame that parses has a sane address field, and
// the monitor line holds nothing a terminal would act on.
#include "fuzzinput.h"
#include "tnc/ax25.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto r = chorus::ax25::parse(bytes);
    if (r.frame) {
        FUZZ_CHECK(r.frame->digipeaters.size() <= chorus::ax25::max_digipeaters);
        FUZZ_CHECK(!r.frame->source.call.empty() && r.frame->source.call.size() <= 6);
        FUZZ_CHECK(r.frame->info.size() < size);
    } else {
        FUZZ_CHECK(!r.error.empty());
    }
    for (char c : chorus::ax25::monitor_line(bytes)) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    return 0;
}
