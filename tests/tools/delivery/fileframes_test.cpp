// Files as frames: reassembly in any order and from any frames that
// suffice, frames whose numbers disagree, requests for what is missing,
// and safe names.
#include <gtest/gtest.h>

#include "support/randombytes.h"

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "delivery/fileframes.h"
#include "delivery/reassembly.h"

namespace {

namespace ff = chorus::fileframes;
namespace ra = chorus::reassembly;
using Bytes = std::vector<uint8_t>;

// Feeds frames; returns what completed (the first file proved).
std::optional<ra::Delivered> feed(ra::Reassembly &a, const std::vector<Bytes> &frames) {
    for (const auto &f : frames) {
        const auto r = a.add(f);
        if (r.reception && r.reception->enough())
            if (auto d = r.reception->complete()) return d;
    }
    return std::nullopt;
}

TEST(FileFrames, ReassemblesInAnyOrderWithDuplicates) {
    // Lengths around the block size: empty, one byte, exact multiples, one
    // over, and enough blocks for several groups.
    for (std::size_t length : {0u, 1u, 255u, 256u, 257u, 1024u, 3000u, 40000u}) {
        const Bytes content = random_bytes(length, static_cast<unsigned>(length));
        const auto out = ff::make_frames(content, "f.bin", 256, 0);
        ASSERT_EQ(out.data_frames.size(), std::max<std::size_t>(1, (length + 255) / 256));
        auto order = out.data_frames;
        std::mt19937 rng(static_cast<unsigned>(length));
        std::shuffle(order.begin(), order.end(), rng);
        ra::Reassembly a;
        for (const auto &f : order) {
            ASSERT_NE(a.add(f).reception, nullptr);
            EXPECT_EQ(a.add(f).added, ra::FileAssembly::Added::duplicate);
        }
        const auto &r = a.receptions().begin()->second;
        EXPECT_TRUE(r.enough());
        EXPECT_FALSE(r.complete()) << "proved without a manifest";
        a.add(out.manifest_frame);
        const auto d = r.complete();
        ASSERT_TRUE(d) << length;
        EXPECT_EQ(d->content, content);
        EXPECT_EQ(d->manifest.name, "f.bin");
        EXPECT_EQ(a.receptions().size(), 1u);
    }
}

TEST(FileFrames, AnyMixOfDataAndRepairFramesCompletes) {
    // 700 blocks: six groups; the last block short.
    const Bytes content = random_bytes(700 * 128 - 50, 5);
    const auto out = ff::make_frames(content, "photo.png", 128, 30);
    EXPECT_EQ(out.manifest.geo.groups, 6);
    EXPECT_EQ(out.repair_frames.size(), 4u * 36 + 2 * 35);  // groups of 117 and 116
    // Lose a run of 90 frames (a long fade) and every twentieth other one:
    // the interleaving spreads the run over all groups.
    auto frames = out.frames();
    std::vector<Bytes> heard{out.manifest_frame};
    for (std::size_t i = 0; i < frames.size(); ++i)
        if ((i < 200 || i >= 290) && i % 20 != 4) heard.push_back(frames[i]);
    ra::Reassembly a;
    const auto d = feed(a, heard);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->content, content);

    // One frame short in one group: the request asks for exactly that.
    ra::Reassembly b;
    std::vector<Bytes> few{out.manifest_frame};
    for (uint32_t n = 1; n < out.data_frames.size(); ++n) few.push_back(out.data_frames[n]);
    EXPECT_FALSE(feed(b, few));
    const auto &r = b.receptions().begin()->second;
    EXPECT_EQ(r.needed(), 1u);
    const auto request = r.request();
    EXPECT_EQ(ff::format_request(request), "g0:1@117");  // group 0 holds rows 0..116 but 0
    const auto answer = ff::frames_for(out, content, request, 0);
    ASSERT_EQ(answer.size(), 1u);
    const auto done = feed(b, answer);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->content, content);
}

TEST(FileFrames, RequestsReadBackAndRefuseNonsense) {
    ff::Request r;
    r.blocks = {3, 7, 8, 9};
    r.repairs = {{0, 2, 5, 40}, {4, 4, 1, 131}};
    EXPECT_EQ(ff::format_request(r), "3, 7-9, g0-2:5@40, g4:1@131");
    EXPECT_EQ(ff::parse_request(ff::format_request(r)), r);
    for (const char *bad :
         {"", "x", "3,", "9-3", "g1:0@40", "g2-1:3@40", "g0:3@300", "g0:3", "70000"})
        EXPECT_FALSE(ff::parse_request(bad)) << bad;
    // A request beyond the file is an error, not frames of another file.
    const Bytes content = random_bytes(1000, 1);
    const auto out = ff::make_frames(content, "x", 128, 30);
    EXPECT_THROW(ff::frames_for(out, content, *ff::parse_request("8"), 0), std::invalid_argument);
    EXPECT_THROW(ff::frames_for(out, content, *ff::parse_request("g1:1@20"), 0),
                 std::invalid_argument);
    EXPECT_THROW(ff::frames_for(out, content, *ff::parse_request("g0:250@8"), 0),
                 std::invalid_argument);
    // The margin adds fresh rows, never beyond the field.
    EXPECT_EQ(ff::frames_for(out, content, *ff::parse_request("g0:4@20"), 50).size(), 6u);
    EXPECT_EQ(ff::frames_for(out, content, *ff::parse_request("g0:4@250"), 50).size(), 5u);
}

// A request from the air names what it likes as often as it likes: what
// comes of it is bounded by the file, not by the text.
TEST(FileFrames, RequestsNamingFramesAgainGetThemOnce) {
    std::string again;
    for (int i = 0; i < 22; ++i) again += (i ? ", " : "") + std::string("0-65534");
    const auto every = ff::parse_request(again);
    ASSERT_TRUE(every);
    EXPECT_EQ(every->blocks.size(), ff::max_blocks);
    EXPECT_EQ(ff::parse_request("9, 3-4, 3")->blocks, (std::vector<uint32_t>{3, 4, 9}));

    const Bytes content = random_bytes(1000, 1);  // 8 blocks, one group
    const auto out = ff::make_frames(content, "x", 128, 30);
    struct Case {
        const char *request;
        unsigned margin;
        std::size_t frames;
    };
    for (const Case c : {Case{"1, 1-2, 2", 0, 2}, Case{"g0:4@20, g0:4@20, g0:2@22", 0, 4},
                         Case{"g0:200@8", 0, 8}, Case{"g0:200@8", 50, 12}}) {
        const auto frames = ff::frames_for(out, content, *ff::parse_request(c.request), c.margin);
        EXPECT_EQ(frames.size(), c.frames) << c.request;
        EXPECT_EQ(std::set<Bytes>(frames.begin(), frames.end()).size(), frames.size()) << c.request;
    }
    // Built no further than asked, in the order of the air.
    const auto all = ff::frames_for(out, content, *ff::parse_request("0-7, g0:6@8"), 0);
    const auto first = ff::frames_for(out, content, *ff::parse_request("0-7, g0:6@8"), 0, 10);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
}

TEST(FileFrames, RejectsFramesWhoseNumbersDisagree) {
    const Bytes content = random_bytes(600, 2);
    const auto out = ff::make_frames(content, "name", 256, 50);  // blocks of 256, 256, 88
    const Bytes good_last = out.data_frames[2];
    const Bytes repair = out.repair_frames[0];
    struct Case {
        const char *what;
        const Bytes &frame;
        std::function<void(Bytes &)> edit;
    };
    const std::vector<Case> cases = {
        {"unknown type", good_last, [](Bytes &f) { f[0] = 'X'; }},
        {"block size 0", good_last, [](Bytes &f) { f[14] = 0, f[15] = 0; }},
        {"block size above the limit", good_last, [](Bytes &f) { f[14] = 0x01, f[15] = 0x04; }},
        {"length beyond 65535 blocks", good_last,
         [](Bytes &f) { f[10] = f[11] = f[12] = f[13] = 0xFF; }},
        {"no groups", good_last, [](Bytes &f) { f[16] = 0; }},
        {"more groups than blocks", good_last, [](Bytes &f) { f[16] = 4; }},
        {"group index out of range", good_last, [](Bytes &f) { f[18] = 1; }},
        {"row beyond the field", repair, [](Bytes &f) { f[20] = 255; }},
        {"last block one byte short", good_last, [](Bytes &f) { f.pop_back(); }},
        {"last block one byte long", good_last, [](Bytes &f) { f.push_back(0); }},
        {"repair frame not a whole block", repair, [](Bytes &f) { f.pop_back(); }},
        {"truncated header", good_last, [](Bytes &f) { f.resize(15); }},
    };
    for (const auto &c : cases) {
        Bytes f = c.frame;
        c.edit(f);
        EXPECT_FALSE(ff::parse(f).frame) << c.what;
    }
    Bytes name = out.manifest_frame;
    name[42] = 200;  // name length beyond the frame
    EXPECT_EQ(ff::parse(name).refusal, ff::Refusal::bad_numbers);

    // Other formats are told apart, so that the user learns why.
    Bytes newer = out.manifest_frame;
    newer[1] = 3;
    EXPECT_EQ(ff::parse(newer).refusal, ff::Refusal::newer_format);
    EXPECT_NE(ff::explain(ff::Refusal::newer_format, 3).find("version 3"), std::string::npos);
    const Bytes old_data = {'D', 1, 2, 3,   4,   5,   0,   0,   0,  0x80,
                            0,   0, 0, 'h', 'i', '!', '!', '!', '!'};
    EXPECT_EQ(ff::parse(old_data).refusal, ff::Refusal::old_format);
}

TEST(FileFrames, NamesFromTheAirStayInTheFolder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.txt", "report.txt"},
        {"../../etc/passwd", "passwd"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {".bashrc", "bashrc"},
        {"-rf", "rf"},
        {"a\nb\x1b[2J", "a_b_[2J"},
        {std::string(100, 'n'), std::string(64, 'n')},
    };
    for (const auto &[in, want] : cases) EXPECT_EQ(ff::safe_name(in), want) << in;
}

}  // namespace
