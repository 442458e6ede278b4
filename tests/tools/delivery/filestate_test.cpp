// Receptions kept on disk: read back as they were, and refused with a clear
// message when changed, cut short or of another version.
#include <gtest/gtest.h>

#include "support/randombytes.h"

#include <random>

#include "delivery/filestate.h"

namespace {

namespace ff = chorus::fileframes;
namespace ra = chorus::reassembly;
namespace fs = chorus::filestate;
using Bytes = std::vector<uint8_t>;

struct Held {
    ff::Outgoing file;
    Bytes content;
    ra::Reassembly a;
};

// Half a file's frames, a conflicting version of one, and the manifest.
void half_received(Held &h) {
    h.content = random_bytes(3000, 21);
    h.file = ff::make_frames(h.content, "state.bin", 128, 30);
    h.a.add(h.file.manifest_frame);
    for (std::size_t n = 0; n < h.file.data_frames.size(); n += 2) h.a.add(h.file.data_frames[n]);
    h.a.add(ff::block_frame(h.file.id(), h.file.manifest.geo, 0, 0, Bytes(128, 1)));
}

TEST(FileState, ReadsBackWhatWasKept) {
    Held h;
    half_received(h);
    const auto &r = h.a.receptions().begin()->second;
    const auto back = fs::decode(fs::encode({&r}), "test");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id(), r.id());
    EXPECT_EQ(back[0].geometry(), r.geometry());
    EXPECT_EQ(back[0].manifests(), r.manifests());
    EXPECT_EQ(back[0].frames(), r.frames());
    EXPECT_EQ(back[0].request(), r.request());
}

TEST(FileState, RefusesChangedTruncatedAndOtherVersions) {
    Held h;
    half_received(h);
    const Bytes good = fs::encode({&h.a.receptions().begin()->second});
    struct Case {
        const char *what;
        std::function<void(Bytes &)> edit;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"a data byte changed", [](Bytes &b) { b[b.size() / 2] ^= 1; }, "check failed"},
        {"the check changed", [](Bytes &b) { b.back() ^= 1; }, "check failed"},
        {"cut short", [](Bytes &b) { b.resize(b.size() - 100); }, "check failed"},
        {"cut to its header", [](Bytes &b) { b.resize(12); }, "ends early"},
        {"another version", [](Bytes &b) { b[8] = 9; }, "version 9"},
        {"not a state", [](Bytes &b) { b[0] = 'x'; }, "not a chorus reception state"},
        {"empty", [](Bytes &b) { b.clear(); }, "not a chorus reception state"},
    };
    for (const auto &c : cases) {
        Bytes b = good;
        c.edit(b);
        try {
            fs::decode(b, "inbox/x.chorus-state");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const fs::StateError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(FileState, RefusesNumbersThatDisagreeEvenWithAGoodCheck) {
    // A state written by hand (or by a faulty program) with its check made
    // right: the loader checks it as it would a frame from the air.
    Held h;
    half_received(h);
    const ff::Geometry geo = h.file.manifest.geo;
    ra::Reassembly wrong_size;
    wrong_size.reception(h.file.id(), geo).add_block(0, 2, Bytes(100, 0));
    ra::Reassembly outside;
    outside.reception(h.file.id(), geo).add_block(3, 0, Bytes(128, 0));  // one group only
    ra::Reassembly foreign;
    ff::Manifest other = h.file.manifest;
    other.hash[0] ^= 1;  // another id than the reception's
    foreign.reception(h.file.id(), geo).add_manifest(other);
    for (auto *a : {&wrong_size, &outside, &foreign})
        EXPECT_THROW(fs::decode(fs::encode({&a->receptions().begin()->second}), "x"),
                     fs::StateError);
}

}  // namespace
