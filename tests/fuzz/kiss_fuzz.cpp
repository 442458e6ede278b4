// Whatever a KISS client writes, split across reads anywhere: no frame over
// the limit comes out, and every frame that does comes out again unchanged
// after encoding and decoding it once more.
#include "fuzzinput.h"
#include "tnc/kiss.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t limit = in.take(2) % (chorus::kiss::max_payload + 1);
    chorus::kiss::Decoder decoder(limit);
    std::vector<chorus::kiss::Frame> frames;
    const auto keep = [&](const chorus::kiss::Frame &f) { frames.push_back(f); };
    while (!in.empty()) {
        const std::size_t piece = in.take(1) % 32 + 1;
        decoder.feed(in.bytes(piece), keep);
    }
    for (const auto &f : frames) {
        FUZZ_CHECK(f.payload.size() <= limit);
        FUZZ_CHECK(f.port < 16 && (f.command < 16 || f.command == chorus::kiss::return_from_kiss));
        const auto wire = chorus::kiss::encode(f.port, f.command, f.payload);
        chorus::kiss::Decoder again(limit);
        int count = 0;
        again.feed(wire, [&](const chorus::kiss::Frame &g) {
            ++count;
            FUZZ_CHECK(g.port == f.port && g.command == f.command && g.payload == f.payload);
        });
        FUZZ_CHECK(count == 1);
    }
    return 0;
}
