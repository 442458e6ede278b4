// The mail client's data port, split across reads anywhere: every frame
// comes out whole and within the limit, an oversized one is skipped and said
// once, and the stream stays in step: what came out and what was skipped
// add up to what went in, less at most one unfinished frame. Frames for the
// client, cut from the same bytes, read back as they were.
#include <vector>

#include "fuzzinput.h"
#include "hostif/dataframe.h"

namespace hostif = chorus::hostif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t limit = in.take(2) % 2048;
    hostif::HostDataReader reader(limit);
    std::size_t fed = 0, accounted = 0;
    hostif::HostDataReader::Handlers h{.on_payload =
                                           [&](std::span<const std::uint8_t> payload) {
                                               FUZZ_CHECK(payload.size() <= limit);
                                               accounted +=
                                                   hostif::length_prefix_bytes + payload.size();
                                           },
                                       .on_oversized =
                                           [&](std::size_t declared) {
                                               FUZZ_CHECK(declared > limit);
                                               accounted += hostif::length_prefix_bytes + declared;
                                           }};
    std::vector<std::uint8_t> all;
    while (!in.empty()) {
        const auto piece = in.bytes(in.take(1) % 64 + 1);
        all.insert(all.end(), piece.begin(), piece.end());
        fed += piece.size();
        reader.feed(piece, h);
    }
    // Oversized frames are counted whole when announced, before their bytes.
    FUZZ_CHECK(accounted + hostif::length_prefix_bytes + hostif::max_payload_from_host >= fed);

    const std::size_t chunk = limit % hostif::max_payload_to_host + 1;
    const auto framed = hostif::encode_to_host(hostif::DataTag::arq, all, chunk);
    std::vector<std::uint8_t> back;
    for (std::size_t at = 0; at < framed.size();) {
        FUZZ_CHECK(framed.size() - at >= hostif::length_prefix_bytes + hostif::tag_bytes);
        const std::size_t n = std::size_t{framed[at]} << 8 | framed[at + 1];
        FUZZ_CHECK(n > hostif::tag_bytes && n - hostif::tag_bytes <= chunk);
        FUZZ_CHECK(framed.size() - at - hostif::length_prefix_bytes >= n);
        const auto body = framed.begin() + static_cast<long>(at + hostif::length_prefix_bytes);
        back.insert(back.end(), body + hostif::tag_bytes, body + static_cast<long>(n));
        at += hostif::length_prefix_bytes + n;
    }
    FUZZ_CHECK(back == all);
    return 0;
}
