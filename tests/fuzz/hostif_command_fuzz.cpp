// The mail client's command stream, split across reads anywhere: lines come
// out bounded, and every line either parses into a command or is refused
// with a reason; nothing else can happen.
#include <string>
#include <variant>

#include "fuzzinput.h"
#include "hostif/commandline.h"
#include "hostif/commandparser.h"

namespace hostif = chorus::hostif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    hostif::CommandLineReader reader;
    const auto check = [](const hostif::CommandLine &line) {
        if (line.too_long) {
            FUZZ_CHECK(line.text.empty());
            return;
        }
        FUZZ_CHECK(!line.text.empty() && line.text.size() <= hostif::max_command_line);
        FUZZ_CHECK(line.text.find_first_of("\r\n") == std::string_view::npos);
        const auto parsed = hostif::parse_command(line.text);
        if (const auto *refused = std::get_if<hostif::Refusal>(&parsed))
            FUZZ_CHECK(!refused->reason.empty());
    };
    while (!in.empty()) {
        const auto piece = in.bytes(in.take(1) % 32 + 1);
        reader.feed({reinterpret_cast<const char *>(piece.data()), piece.size()}, check);
    }
    return 0;
}
