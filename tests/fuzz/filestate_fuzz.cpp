// Reception state files are only files in a folder: whatever they hold, the
// decoder refuses it with a reason or gives receptions whose every frame
// fits its file, and what it gives is encoded and decoded back the same.
// The input is the state's body; the check at the end is made here (a
// fuzzer cannot forge BLAKE2b), unless the first byte says to leave the
// input as it is.
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delivery/filestate.h"
#include "fuzzinput.h"

namespace fs = chorus::filestate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0 || sodium_init() < 0) return 0;
    std::vector<uint8_t> state;
    if (data[0] & 1) {
        state.assign(data + 1, data + size);
    } else {
        const char magic[] = "chorusRS";
        state.assign(magic, magic + 8);
        state.push_back(fs::state_version);
        state.insert(state.end(), data + 1, data + size);
        uint8_t check[32];
        crypto_generichash(check, sizeof check, state.data(), state.size(), nullptr, 0);
        state.insert(state.end(), check, check + sizeof check);
    }
    std::vector<chorus::reassembly::FileAssembly> got;
    try {
        got = fs::decode(state, "fuzz");
    } catch (const fs::StateError &e) {
        FUZZ_CHECK(std::string(e.what()).starts_with("fuzz: "));
        return 0;
    }
    std::vector<const chorus::reassembly::FileAssembly *> all;
    for (const auto &r : got) {
        FUZZ_CHECK(r.geometry().valid());
        FUZZ_CHECK(r.bytes_held() <= state.size());
        for (const auto &[key, versions] : r.frames()) {
            FUZZ_CHECK(key.first < r.geometry().groups);
            for (const auto &v : versions)
                FUZZ_CHECK(v.size() == r.geometry().frame_bytes(key.first, key.second));
        }
        all.push_back(&r);
    }
    const auto again = fs::decode(fs::encode(all), "again");
    FUZZ_CHECK(again.size() == got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(again[i].id() == got[i].id());
        FUZZ_CHECK(again[i].frames() == got[i].frames());
        FUZZ_CHECK(again[i].manifests() == got[i].manifests());
    }
    return 0;
}
