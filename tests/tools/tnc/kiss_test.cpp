// KISS codec: escapes both ways, stream reassembly at any split, and input
// from a hostile client that must never crash the decoder or spoil the
// frames that follow it.
#include "tnc/kiss.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace chorus::kiss;
using Bytes = std::vector<uint8_t>;

namespace {

// The caller keeps the decoder, so its counters can be checked afterwards and a frame left open
// carries over to the next feed.
std::vector<Frame> decode_all(Decoder &d, const Bytes &in) {
    std::vector<Frame> out;
    d.feed(in, [&](const Frame &f) { out.push_back(f); });
    return out;
}

Bytes every_byte_value() {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

}  // namespace

TEST(KissEncode, EscapesFendAndFescOnly) {
    // TFEND and TFESC have a meaning only right after FESC, so in plain data they pass unchanged.
    const Bytes payload = {0x01, FEND, 0x02, FESC, TFEND, TFESC};
    const Bytes want = {FEND, 0x00, 0x01, FESC, TFEND, 0x02, FESC, TFESC, TFEND, TFESC, FEND};
    EXPECT_EQ(encode(0, data, payload), want);
    // Port and command share the type byte.
    EXPECT_EQ(encode(3, txdelay, Bytes{50}), (Bytes{FEND, 0x31, 50, FEND}));
}

TEST(KissDecode, RoundTripsEveryByteSplitAtEveryPosition) {
    const Bytes payload = every_byte_value();
    const Bytes wire = encode(0, data, payload);
    // Both ends are included, so one of the two reads may be empty. Some cuts fall between FESC
    // and the byte that completes it, which the decoder must remember across feeds.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        Decoder d;
        std::vector<Frame> got;
        auto sink = [&](const Frame &f) { got.push_back(f); };
        d.feed(std::span(wire).first(cut), sink);
        d.feed(std::span(wire).subspan(cut), sink);
        ASSERT_EQ(got.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(got[0].payload, payload);
        EXPECT_EQ(got[0].command, data);
    }
}

TEST(KissDecode, SeveralFramesInOneReadWithSharedAndDoubledFends) {
    // Frames may share one FEND between them or be padded with extra FENDs;
    // bytes before the first FEND are line noise.
    const Bytes wire = {0x41, 0x42, FEND, 0x00, 'a',  FEND, 0x10,
                        'b',  FEND, FEND, FEND, 0x03, 20,   FEND};
    Decoder d;
    const auto got = decode_all(d, wire);
    // The FEND after 'a' closes one frame and opens the next. The empty stretches between doubled
    // FENDs must not count as frames. Type 0x10 is data on port 1, and 0x03 is slottime on port 0.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, Bytes{'a'});
    EXPECT_EQ(got[1].port, 1);
    EXPECT_EQ(got[1].payload, Bytes{'b'});
    EXPECT_EQ(got[2].command, slottime);
    EXPECT_EQ(got[2].payload, Bytes{20});
}

TEST(KissDecode, BrokenFramesAreDroppedAndTheNextFrameSurvives) {
    struct Case {
        const char *what;
        Bytes bad;
        bool oversize;
    };
    const Bytes good = encode(0, data, Bytes{'o', 'k'});
    // None of these ends in a FEND: the first byte of the good frame closes the broken one, so
    // recovery must not cost that frame. In "FESC then FEND" the same byte is also what breaks the
    // escape.
    const std::vector<Case> cases = {
        {"FESC then plain byte", {FEND, 0x00, 'x', FESC, 'y', 'z'}, false},
        {"FESC then FEND", {FEND, 0x00, 'x', FESC}, false},
        {"FESC then FESC", {FEND, 0x00, FESC, FESC, TFEND}, false},
        {"one byte over the limit",
         [] {
             Bytes b{FEND, 0x00};
             b.insert(b.end(), 17, 'x');
             return b;
         }(),
         true},
    };
    for (const auto &c : cases) {
        Decoder d(16);
        Bytes wire = c.bad;
        wire.insert(wire.end(), good.begin(), good.end());
        const auto got = decode_all(d, wire);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].payload, (Bytes{'o', 'k'})) << c.what;
        // A broken frame is counted once and under one cause, even when more bytes follow the
        // error.
        EXPECT_EQ(d.oversize(), c.oversize ? 1u : 0u) << c.what;
        EXPECT_EQ(d.bad_escape(), c.oversize ? 0u : 1u) << c.what;
    }
}

TEST(KissDecode, ExactlyTheLimitIsAccepted) {
    Decoder d(16);
    // The limit applies to decoded data: 16 bytes here, though they take 32 on the wire.
    const Bytes payload(16, FEND);  // escaped: twice as long on the wire
    const auto got = decode_all(d, encode(0, data, payload));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payload);
}

TEST(KissDecode, ReturnFromKissIsReportedAsItsOwnCommand) {
    Decoder d;
    // This frame has a type byte and no data, and must still be delivered, unlike the nothing
    // between two FENDs.
    const auto got = decode_all(d, Bytes{FEND, 0xFF, FEND});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, return_from_kiss);
}

TEST(KissDecode, RandomGarbageNeverYieldsOversizeFramesNorBlocksRecovery) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    const Bytes good = encode(0, data, every_byte_value());
    for (int round = 0; round < 200; ++round) {
        Decoder d(300);
        // From 0 to 2040 bytes, so many rounds can run past the limit of 300, while the 256-byte
        // good frame fits.
        Bytes wire(static_cast<std::size_t>(byte(rng)) * 8);
        for (auto &b : wire)  // FEND and FESC four times as often as chance
            b = static_cast<uint8_t>(byte(rng) < 8 ? (byte(rng) & 1 ? FEND : FESC) : byte(rng));
        wire.insert(wire.end(), good.begin(), good.end());
        const auto got = decode_all(d, wire);
        ASSERT_FALSE(got.empty());
        for (const auto &f : got) EXPECT_LE(f.payload.size(), 300u);
        // Garbage may happen to form valid frames, so the count is open and only the last frame is
        // known.
        EXPECT_EQ(got.back().payload, every_byte_value());
    }
}
