// Raw bit streams from the air into the frame decoder, in pieces of any
// size, and every frame it finds on into file reassembly. The decoder must
// never hand out a frame over its limit or one whose check does not hold.
#include "delivery/fileframes.h"
#include "delivery/reassembly.h"
#include "fuzzinput.h"
#include "modem/hdlc.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    constexpr std::size_t limit = 300;
    chorus::hdlc::Decoder decoder(limit);
    chorus::reassembly::Reassembly reassembly;
    const auto on_frame = [&](std::span<const uint8_t> payload) {
        FUZZ_CHECK(payload.size() <= limit);
        reassembly.add(payload);
    };
    while (!in.empty()) {
        const std::size_t piece = in.take(1) % 64 + 1;
        decoder.feed(in.bytes(piece), on_frame);
    }
    const auto &c = decoder.counts();
    FUZZ_CHECK(c.good >= reassembly.receptions().size());
    for (const auto &[key, reception] : reassembly.receptions()) {
        FUZZ_CHECK(reception.received() <= c.good);
        (void)reception.prefix();
        (void)reception.request();
        (void)reception.complete();
    }
    return 0;
}
