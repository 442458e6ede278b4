// Frames with a valid check but hostile contents: the input is a series of
// length-prefixed payloads, sent through the frame encoder and decoder (which
// must hand back exactly what went in) into file reassembly. Nothing an
// assembled file reports may exceed what its frames carried, and a name from
// the air must come out safe for the output folder.
#include "delivery/fileframes.h"
#include "delivery/reassembly.h"
#include "fuzzinput.h"
#include "modem/hdlc.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

void check_safe(const std::string &name) {
    const std::string safe = chorus::fileframes::safe_name(name);
    FUZZ_CHECK(safe.size() <= chorus::fileframes::max_name);
    FUZZ_CHECK(safe.find('/') == std::string::npos);
    FUZZ_CHECK(safe != "." && safe != "..");
    if (!safe.empty()) FUZZ_CHECK(safe[0] != '.' && safe[0] != '-');
    for (const char ch : safe) FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    std::vector<std::vector<uint8_t>> sent;
    chorus::hdlc::Encoder enc;
    enc.flags(2);
    while (!in.empty()) {
        const auto bytes = in.bytes(in.take(2) % (chorus::fileframes::max_payload + 1));
        if (bytes.empty()) continue;
        sent.emplace_back(bytes.begin(), bytes.end());
        enc.frame(bytes);
    }
    enc.flags(2);

    chorus::hdlc::Decoder dec(chorus::fileframes::max_payload, 1);
    chorus::reassembly::Reassembly reassembly;
    std::size_t heard = 0;
    dec.feed(enc.take(), [&](std::span<const uint8_t> payload) {
        FUZZ_CHECK(heard < sent.size());
        FUZZ_CHECK(
            std::equal(payload.begin(), payload.end(), sent[heard].begin(), sent[heard].end()));
        ++heard;
        const auto parsed = chorus::fileframes::parse(payload);
        if (parsed.frame && parsed.frame->type == chorus::fileframes::type_manifest)
            check_safe(parsed.frame->manifest.name);
        reassembly.add(payload);
    });
    FUZZ_CHECK(heard == sent.size());

    std::size_t carried = 0;
    for (const auto &f : sent) carried += f.size();
    for (const auto &[key, reception] : reassembly.receptions()) {
        FUZZ_CHECK(reception.bytes_held() <= carried);
        FUZZ_CHECK(reception.prefix().size() <= carried);
        FUZZ_CHECK(reception.received() <= heard);
        check_safe(reception.name());
    }
    return 0;
}
