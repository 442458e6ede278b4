// Whatever arrives as a link frame: parsing never fails badly, a frame that
// parses comes out again unchanged after encoding, and neither end of a
// session acts on it beyond refusing it or taking it as the session's own.
#include "arq/arqcaller.h"
#include "arq/arqframe.h"
#include "arq/arqlistener.h"
#include "fuzzinput.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (const auto f = chorus::arq::parse(bytes)) {
        const auto again = chorus::arq::parse(chorus::arq::encode(*f));
        FUZZ_CHECK(again && *again == *f);
    }
    chorus::arq::CallerOptions c;
    c.call = "N0CALL";
    c.to = "W1AW";
    chorus::arq::Caller caller(c, {{"f", std::vector<uint8_t>(300, 1)}});
    caller.start(0);
    (void)caller.next_transmission();
    caller.on_sent(1);
    caller.on_frame(bytes, 2);
    caller.on_tick(3, false);
    chorus::arq::Listener listener(chorus::arq::ListenerOptions{"W1AW", {}},
                                   chorus::arq::ListenerHandlers{});
    listener.on_frame(bytes, 1);
    listener.on_tick(100, false);
    (void)listener.next_transmission();
    return 0;
}
