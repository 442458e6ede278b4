// Files as frames: reassembly in any order, hostile frames, safe names, and
// the split of a long file over transmissions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "commands.h"
#include "fileframes.h"
#include "session.h"

namespace {

namespace ff = chorus::fileframes;
using Bytes = std::vector<uint8_t>;

// The fixed seed makes the content the same on each run, so a failure can be repeated. Each byte
// is the low 8 bits of one generator output.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// This is the published check value of the common CRC-32 for the nine ASCII digits. A CRC with
// another polynomial, bit order, start value or final inversion gives a different number.
TEST(Crc32, StandardCheckValue) {
    const std::string s = "123456789";
    EXPECT_EQ(ff::crc32(Bytes(s.begin(), s.end())), 0xCBF43926u);
}

TEST(FileFrames, ReassemblesInAnyOrderWithDuplicates) {
    // Lengths around the block size: empty, one byte, exact multiples, one over.
    for (std::size_t length : {0u, 1u, 255u, 256u, 257u, 1024u, 3000u}) {
        const Bytes content = random_bytes(length, static_cast<unsigned>(length));
        const auto out = ff::make_frames(content, "f.bin", 256);
        // The division rounds up, so 257 bytes give 512 / 256 = 2 frames and 3000 give 12. The
        // floor of 1 is for length 0: an empty file still needs one data frame, or the receiver
        // would never learn of it.
        ASSERT_EQ(out.data_frames.size(), std::max<std::size_t>(1, (length + 255) / 256));

        auto order = out.data_frames;
        std::mt19937 rng(static_cast<unsigned>(length));
        std::shuffle(order.begin(), order.end(), rng);
        ff::Assembler a;
        for (const auto &f : order) {
            ASSERT_NE(a.add(f), nullptr);
            ASSERT_NE(a.add(f), nullptr);  // duplicate, harmless
        }
        // The name arrives last, so the file must already exist without a name, and the name must
        // join that entry instead of opening a second one.
        ASSERT_NE(a.add(out.name_frame), nullptr);
        ASSERT_EQ(a.files().size(), 1u);
        const auto &file = a.files().begin()->second;
        EXPECT_TRUE(file.verified()) << length;
        EXPECT_EQ(file.content(), content);
        EXPECT_EQ(file.name, "f.bin");
        // Each data frame was added twice, so there is one duplicate per frame. The name frame was
        // added once and does not count.
        EXPECT_EQ(file.duplicates, out.data_frames.size());
    }
}

TEST(FileFrames, MissingFramesAreListedAndNotVerified) {
    const Bytes content = random_bytes(2600, 1);
    // 2600 bytes are ten full blocks and 40 bytes over, so the frames are numbered 0 to 10. The
    // ones left out below cover the first, the last and a run in the middle.
    const auto out = ff::make_frames(content, "x", 256);  // 11 frames
    ff::Assembler a;
    for (std::size_t i = 0; i < out.data_frames.size(); ++i)
        if (i != 0 && i != 4 && i != 5 && i != 6 && i != 10) a.add(out.data_frames[i]);
    const auto &file = a.files().begin()->second;
    EXPECT_FALSE(file.complete());
    EXPECT_FALSE(file.verified());
    // A run of neighbours is joined as first-last, while a lone number stands by itself.
    EXPECT_EQ(ff::ranges(file.missing()), "0, 4-6, 10");
}

TEST(FileFrames, RejectsFramesWhoseNumbersDisagree) {
    const Bytes content = random_bytes(600, 2);
    const auto out = ff::make_frames(content, "name", 256);  // frames of 256, 256, 88
    // The last frame is the strictest one to edit: its 88 bytes follow from 600 - 2 * 256, so a
    // single byte more or less contradicts the header.
    const Bytes good_last = out.data_frames[2];
    struct Case {
        const char *what;
        std::function<void(Bytes &)> edit;
    };
    // The edits rely on the header layout: type at byte 0, file length at 5 to 8, block size at 9
    // and 10 with the low byte first (0x01, 0x04 is 0x0401 = 1025), and the low byte of the frame
    // number at 11. A layout change must move these offsets too.
    const std::vector<Case> cases = {
        {"unknown type", [](Bytes &f) { f[0] = 'X'; }},
        {"block size 0", [](Bytes &f) { f[9] = 0, f[10] = 0; }},
        {"block size above the limit", [](Bytes &f) { f[9] = 0x01, f[10] = 0x04; }},  // 1025
        {"frame number beyond the file", [](Bytes &f) { f[11] = 3; }},
        {"last frame one byte short", [](Bytes &f) { f.pop_back(); }},
        {"last frame one byte long", [](Bytes &f) { f.push_back(0); }},
        {"length beyond 65535 blocks", [](Bytes &f) { f[5] = f[6] = f[7] = f[8] = 0xFF; }},
        {"truncated header", [](Bytes &f) { f.resize(10); }},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh copy, so that one edit cannot hide behind an earlier one.
        Bytes f = good_last;
        c.edit(f);
        EXPECT_FALSE(ff::parse(f).has_value()) << c.what;
    }
    Bytes name = out.name_frame;
    name[11] = 200;  // name length beyond the frame
    EXPECT_FALSE(ff::parse(name).has_value());

    // A frame of the same id with another geometry cannot be placed.
    ff::Assembler a;
    a.add(out.data_frames[0]);
    // The same 600 bytes in blocks of 128 make five frames instead of three. Frame 0 would then
    // cover a different span, so the geometry of the first accepted frame decides.
    const auto other = ff::make_frames(content, "name", 128);
    EXPECT_EQ(a.add(other.data_frames[0]), nullptr);
    EXPECT_EQ(a.rejected(), 1u);
}

TEST(FileFrames, NamesFromTheAirStayInTheFolder) {
    // Only the part after the last slash or backslash is kept, leading dots and dashes go, control
    // bytes become underscores, and the result is cut to 64 characters. An empty result means that
    // nothing usable was left.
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

TEST(SendPlan, LongFilesSplitIntoBoundedTransmissions) {
    chorus::ModemSettings tx;  // 2500 bit/s, depth 8
    tx.tunelen = 32;
    tx.prelen = 32;
    for (int fectype : {0, 3}) {
        tx.fectype = fectype;
        const Bytes content = random_bytes(9000, 3);
        const auto plan = chorus::plan_send(ff::make_frames(content, "big", 256), tx, 10.0);
        EXPECT_GT(plan.transmissions.size(), 1u);
        uint32_t next = 0;
        for (std::size_t i = 0; i < plan.transmissions.size(); ++i) {
            const auto bits = plan.transmissions[i].size() * 8;
            // Air time is recomputed here from the planned bytes: overhead symbols plus payload
            // symbols, divided by the symbol rate.
            const double seconds =
                (tx.overhead_symbols() + static_cast<double>(bits) / tx.bits_per_symbol()) /
                tx.symbol_rate();
            EXPECT_LE(seconds, 10.0 + 0.1) << "transmission " << i;
            // A range holds the first frame number and a count, so each range must start where the
            // previous one ended.
            EXPECT_EQ(plan.frame_ranges[i].first, next);  // every frame once, in order
            next += plan.frame_ranges[i].second;
        }
        // The check in the loop would not notice frames missing at the end; this total does.
        EXPECT_EQ(next, plan.frames.info.frames());
    }
    // Too short for even one frame: a clear error, not an empty plan.
    EXPECT_THROW(chorus::plan_send(ff::make_frames(Bytes(100), "x", 256), tx, 2.0), chorus::Error);
}

}  // namespace
