// Whatever an AGW client writes, split across reads anywhere: no message
// carries more than the limit, and whatever unproto request comes out either
// is refused with a reason or makes a frame that parses back as AX.25.
#include "fuzzinput.h"
#include "tnc/agw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    chorus::agw::Decoder decoder;
    const auto check = [](const chorus::agw::Message &m) {
        FUZZ_CHECK(m.data.size() <= chorus::agw::max_data);
        FUZZ_CHECK(m.call_from.size() <= chorus::agw::call_field_bytes);
        std::string error;
        const auto frame = chorus::agw::unproto_frame(m, error);
        if (frame)
            FUZZ_CHECK(chorus::ax25::parse(*frame).frame.has_value());
        else
            FUZZ_CHECK(!error.empty());
    };
    while (!in.empty()) {
        const std::size_t piece = in.take(1) % 64 + 1;
        if (!decoder.feed(in.bytes(piece), check)) break;
    }
    return 0;
}
