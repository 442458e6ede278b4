// Repair requests come from the air (an ARQ answer) or the command line:
// whatever the text, parsing gives a request that reads back the same or
// nothing, and the frames built for a small file are each sent once, no
// more than the file has and no more than asked for.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/fileframes.h"
#include "fuzzinput.h"

namespace ff = chorus::fileframes;

namespace {

// 3000 bytes in blocks of 16: 188 blocks in two groups.
struct SmallFile {
    SmallFile() : content(3000) {
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
        out = ff::make_frames(content, "small.bin", 16, 30);
    }
    std::vector<uint8_t> content;
    ff::Outgoing out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const SmallFile file;
    fuzz::Input in(data, size);
    const unsigned margin = in.take(1) % 101;
    const std::size_t most = in.take(2);
    const auto rest = in.rest();
    const auto r = ff::parse_request({reinterpret_cast<const char *>(rest.data()), rest.size()});
    if (!r) return 0;
    FUZZ_CHECK(!r->empty());
    FUZZ_CHECK(std::is_sorted(r->blocks.begin(), r->blocks.end()));
    FUZZ_CHECK(std::adjacent_find(r->blocks.begin(), r->blocks.end()) == r->blocks.end());
    FUZZ_CHECK(ff::parse_request(ff::format_request(*r)) == r);
    const ff::Geometry &geo = file.out.manifest.geo;
    if (ff::request_misfit(geo, *r)) return 0;
    const auto frames = ff::frames_for(file.out, file.content, *r, margin, most);
    FUZZ_CHECK(frames.size() <= most);
    std::size_t bound = geo.blocks();
    for (uint32_t g = 0; g < geo.groups; ++g)
        bound += geo.group_size(g) + ff::repair_rows(geo.group_size(g), margin);
    FUZZ_CHECK(frames.size() <= bound);
    FUZZ_CHECK(std::set<ff::Bytes>(frames.begin(), frames.end()).size() == frames.size());
    for (const auto &f : frames) {
        const auto parsed = ff::parse(f);
        FUZZ_CHECK(parsed.frame && parsed.frame->id == file.out.id());
    }
    return 0;
}
