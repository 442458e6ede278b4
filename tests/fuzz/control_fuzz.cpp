// What a client sends to an ARQ station's control port, split across reads
// anywhere: lines come out bounded and without their ends, HTTP is told
// apart, and no reply the station gives carries a control character that a
// client's terminal or line reader would act on, whatever the command.
#include <string>
#include <vector>

#include "arq/arqcontrol.h"
#include "fuzzinput.h"

namespace arq = chorus::arq;

namespace {

bool printable(const std::string &s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    arq::Listener listener({"W1AW", {}}, {});
    // SEND is off here: reading files belongs to a thread of its own.
    arq::ControlledEnd desk({.call = "W1AW",
                             .timing = {},
                             .block = 128,
                             .send_dir = "",
                             .read = nullptr,
                             .event = nullptr,
                             .log = nullptr},
                            listener);
    arq::ControlInput input;
    double now = 0;
    while (!in.empty()) {
        const auto piece = in.bytes(in.take(1) % 64 + 1);
        input.add({reinterpret_cast<const char *>(piece.data()), piece.size()});
        while (const auto line = input.next_line()) {
            FUZZ_CHECK(line->size() <= arq::ControlInput::max_line);
            FUZZ_CHECK(line->find('\n') == std::string::npos);
            if (arq::looks_like_http(*line)) continue;
            const auto reply = desk.command(*line, now);
            FUZZ_CHECK(reply && !reply->empty());
            for (const auto &l : *reply) FUZZ_CHECK(printable(l));
            FUZZ_CHECK(reply->back().starts_with("OK") || reply->back().starts_with("ERROR"));
        }
        if (input.fault() != arq::ControlInput::Fault::none) break;
        desk.on_tick(now += 0.05, false);
        while (desk.next_transmission()) desk.on_sent(now);
    }
    return 0;
}
