// HDLC framing: frame check, bit stuffing, and finding frames in a bit
// stream that starts anywhere.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "modem/hdlc.h"

namespace {

using chorus::hdlc::Decoder;
using chorus::hdlc::Encoder;
using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// The encoder's stream as single bits, LSB first.
std::vector<int> bits_of(const Bytes &stream) {
    std::vector<int> out;
    for (uint8_t v : stream)
        for (int k = 0; k < 8; ++k) out.push_back((v >> k) & 1);
    return out;
}

struct Collect {
    std::vector<Bytes> frames;
    std::function<void(std::span<const uint8_t>)> fn = [this](std::span<const uint8_t> p) {
        frames.emplace_back(p.begin(), p.end());
    };
};

TEST(Crc16, StandardCheckValues) {
    EXPECT_EQ(chorus::hdlc::crc16(bytes("123456789")), 0x906E);
    EXPECT_EQ(chorus::hdlc::crc16({}), 0x0000);
    // A frame followed by its FCS (low byte first) leaves the X.25 residue.
    Bytes f = bytes("chorus");
    const uint16_t fcs = chorus::hdlc::crc16(f);
    f.push_back(static_cast<uint8_t>(fcs));
    f.push_back(static_cast<uint8_t>(fcs >> 8));
    EXPECT_EQ(chorus::hdlc::crc16(f) ^ 0xFFFF, 0xF0B8);
}

TEST(Hdlc, NoSixOnesInsideAFrame) {
    // All-ones data is the worst case for stuffing: the frame between its
    // flags must never show six 1s in a row, or it would end early.
    Encoder enc;
    enc.flags(1);
    const Bytes ones(40, 0xFF);
    enc.frame(ones);
    const auto b = bits_of(enc.take());
    int run = 0, worst = 0;
    for (std::size_t i = 8; i + 8 < b.size(); ++i) {
        run = b[i] ? run + 1 : 0;
        worst = std::max(worst, run);
    }
    EXPECT_EQ(worst, 5);
    // The planner's estimate is exact: 40 x 8 data bits, 16 FCS bits, a 0 per
    // five 1s of data, and the closing flag.
    Encoder one;
    one.frame(ones);
    EXPECT_EQ(Encoder::frame_bits(ones), one.bits());
    EXPECT_GE(one.bits(), 40u * 8 + 40u * 8 / 5 + 8);
}

// Payloads that stress the stuffing: flags and escapes inside the data,
// long runs of 1s ending at every position of a byte, an empty payload.
TEST(Hdlc, RoundTripsAtEveryBitOffset) {
    std::mt19937 rng(7);
    std::vector<Bytes> payloads = {
        Bytes{0x7E},
        Bytes(9, 0x7E),
        Bytes(33, 0xFF),
        Bytes{0x1F, 0xF8, 0x3F, 0xFC, 0x7F, 0xFE, 0xFF, 0x00},
        bytes("flag ~ in text ~~ and 0x7E bytes \x7e\x7e"),
    };
    Bytes random(300);
    for (auto &v : random) v = static_cast<uint8_t>(rng());
    payloads.push_back(random);

    for (const auto &payload : payloads) {
        Encoder enc;
        enc.flags(2);
        enc.frame(payload);
        enc.frame(payload);
        enc.flags(1);
        const auto stream = bits_of(enc.take());
        for (int offset = 0; offset < 16; ++offset) {
            Decoder dec;
            Collect got;
            // Noise before the stream: random bits that may even look like the
            // start of a frame.
            for (int i = 0; i < offset; ++i) dec.feed_bit(static_cast<int>(rng() & 1), got.fn);
            for (int b : stream) dec.feed_bit(b, got.fn);
            ASSERT_EQ(got.frames.size(), 2u)
                << "payload size " << payload.size() << " offset " << offset;
            EXPECT_EQ(got.frames[0], payload);
            EXPECT_EQ(got.frames[1], payload);
            EXPECT_EQ(dec.counts().good, 2u);
            EXPECT_EQ(dec.counts().bad, 0u);
        }
    }
}

TEST(Hdlc, ByteFeedMatchesBitFeedWhateverTheReceiverAlignment) {
    // The receiver's bytes start wherever its first kept bit fell: shift the
    // stream by k bits, pack it into bytes again, and feed those.
    Encoder enc;
    enc.flags(3);
    const Bytes payload = bytes("byte boundaries of the receiver are not the sender's");
    enc.frame(payload);
    enc.flags(2);
    const auto stream = bits_of(enc.take());
    for (std::size_t k = 1; k < 8; ++k) {
        Bytes shifted((stream.size() - k) / 8, 0);
        for (std::size_t i = 0; i < shifted.size() * 8; ++i)
            shifted[i / 8] = static_cast<uint8_t>(shifted[i / 8] | (stream[i + k] << (i % 8)));
        Decoder dec;
        Collect got;
        dec.feed(shifted, got.fn);
        ASSERT_EQ(got.frames.size(), 1u) << "shift " << k;
        EXPECT_EQ(got.frames[0], payload);
    }
}

TEST(Hdlc, DamagedFramesAreCountedNotDelivered) {
    const Bytes payload = bytes("a frame long enough to count when damaged");
    Encoder enc;
    enc.flags(2);
    enc.frame(payload);
    const auto clean = bits_of(enc.take());

    // One flipped bit anywhere inside the frame: never delivered. Most flips
    // give a bad FCS; some break the stuffing or the length and are dropped.
    for (std::size_t i = 16; i + 8 < clean.size(); ++i) {
        auto b = clean;
        b[i] ^= 1;
        Decoder dec;
        Collect got;
        for (int v : b) dec.feed_bit(v, got.fn);
        for (int k = 0; k < 8; ++k) dec.feed_bit((0x7E >> k) & 1, got.fn);
        for (const auto &f : got.frames) EXPECT_NE(f, payload) << "flip at " << i;
        EXPECT_EQ(dec.counts().good, got.frames.size());
    }

    // A wrong FCS on an intact frame is counted bad.
    Decoder dec;
    Collect got;
    auto b = clean;
    b[16 + 3] ^= 1;  // bit 3 of 'a': no run of 1s nearby, so only the FCS can tell
    for (int v : b) dec.feed_bit(v, got.fn);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(dec.counts().bad, 1u);
}

TEST(Hdlc, AbortAndOversizeDiscardTheFrameButNotTheNext) {
    const Bytes good = bytes("next frame");
    // Seven 1s inside a frame abort it.
    {
        std::vector<int> b = bits_of([] {
            Encoder e;
            e.flags(1);
            return e.take();
        }());
        for (int v : bits_of(bytes("partial"))) b.push_back(v);
        for (int i = 0; i < 7; ++i) b.push_back(1);
        Encoder e;
        e.flags(1);
        e.frame(good);
        for (int v : bits_of(e.take())) b.push_back(v);
        Decoder dec;
        Collect got;
        for (int v : b) dec.feed_bit(v, got.fn);
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(got.frames[0], good);
        EXPECT_EQ(dec.counts().aborted, 1u);
    }
    // A frame beyond the decoder's limit is dropped.
    {
        Encoder e;
        e.flags(1);
        e.frame(Bytes(65, 0x55));
        e.frame(good);
        Decoder dec(64);
        Collect got;
        dec.feed(e.take(), got.fn);
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(got.frames[0], good);
        EXPECT_EQ(dec.counts().aborted, 1u);
    }
}

TEST(Hdlc, NoiseYieldsNoGoodFrames) {
    // Random bits find flags now and then; what lies between them must not
    // pass as frames (16-bit check: about one in 65536 would, so a long run
    // of noise shows at most a handful, and here none).
    std::mt19937 rng(3);
    Decoder dec;
    Collect got;
    for (int i = 0; i < 200000; ++i) dec.feed_bit(static_cast<int>(rng() & 1), got.fn);
    EXPECT_EQ(got.frames.size(), 0u);
    EXPECT_GT(dec.counts().bad, 0u);  // and it does see candidate frames
}

// A robust receiver's check of a block: cut from a stream of frames at any
// place, a clean block has nothing unframed (what follows its last flag is
// judged with the next block); damage anywhere before its last flag is
// found, and a block without a flag (all zeros) cannot be judged but
// confirms nothing, so that it never passes for better than a clean one.
TEST(Hdlc, JudgeStretchFindsDamageOutsideGoodFrames) {
    std::vector<Bytes> payloads;
    std::mt19937 rng(9);
    for (int f = 0; f < 6; ++f) {
        Bytes p(60);
        for (auto &b : p) b = static_cast<uint8_t>(rng());
        payloads.push_back(p);
    }
    const Bytes stream = chorus::hdlc::transmission_stream(payloads);
    struct Case {
        std::size_t from, to;  // the block: stream bytes [from, to)
        std::size_t flipped;   // a bit flipped in this byte of the block, or none
        bool zeros;            // the block decoded as all zeros
        bool clean;
    };
    const std::size_t none = SIZE_MAX, half = stream.size() / 2;
    const Case cases[] = {
        {0, stream.size(), none, false, true},    {0, half, none, false, true},
        {half, stream.size(), none, false, true}, {0, half, 100, false, false},
        {half, stream.size(), 3, false, false},  // a frame begun in the block before
        {half, stream.size(), none, true, true},
    };
    for (const Case &c : cases) {
        Decoder before;
        Collect got;
        before.feed(std::span(stream).first(c.from), got.fn);
        Bytes block(stream.begin() + static_cast<std::ptrdiff_t>(c.from),
                    stream.begin() + static_cast<std::ptrdiff_t>(c.to));
        if (c.flipped != none) block[c.flipped] ^= 0x10;
        if (c.zeros) std::fill(block.begin(), block.end(), 0);
        const uint64_t bits = before.bits();
        const auto v = chorus::hdlc::judge_stretch(before, block);
        EXPECT_EQ(v.unframed == 0, c.clean) << c.from << ".." << c.to << " flipped " << c.flipped;
        // Damage confirms fewer bytes than the block as sent.
        const auto sent =
            chorus::hdlc::judge_stretch(before, std::span(stream).subspan(c.from, c.to - c.from));
        EXPECT_GT(sent.framed, 0u);
        if (c.flipped != none || c.zeros) {
            EXPECT_LT(v.framed, sent.framed) << c.from << ".." << c.to;
        }
        EXPECT_EQ(before.bits(), bits);  // the decoder asked is left as it was
    }
}

}  // namespace
