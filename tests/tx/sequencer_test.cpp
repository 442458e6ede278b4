// The transmit sequence as the host sees it: phases, their lengths and
// windows, the end of a transmission, the data phase's reaction to txread,
// and the number of samples each call yields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/tables.h"
#include "tx/sequencer.h"
#include "tx/txharness.h"

namespace {

using txtest::bytesource;
using txtest::hoprecord;
using txtest::modulator;
using txtest::txconfig;

struct countcase {
    const char *name;
    txconfig cfg;
    int tunelen, prelen, depth, wordbits;
    size_t bytes;
};

// Hops of a transmission, phase by phase, as the host should see them.
std::vector<txhandlerfn> expectedphases(const countcase &c) {
    const int data = static_cast<int>(c.bytes * 8) / (2 * c.wordbits) + 1;
    const int flush = (c.depth * 15 + 1) / 2 + 1;
    const std::pair<txhandlerfn, int> runs[] = {{txtune, std::max(c.tunelen, 1)},
                                                {txpreamble, c.prelen},
                                                {txsync, 2},
                                                {txdata, data},
                                                {txflush, flush},
                                                {txfill, 16},
                                                {txtail, 3}};
    std::vector<txhandlerfn> phases;
    for (const auto &[phase, n] : runs) phases.insert(phases.end(), static_cast<size_t>(n), phase);
    return phases;
}

TEST(Sequencer, TransmissionRunsEveryPhaseForItsCountAndRestarts) {
    const countcase cases[] = {
        {"defaults", {}, 32, 32, 8, 5, 100},
        {"no data at all", {}, 32, 32, 8, 5, 0},
        {"tunelen 0", {"", "", "", "0", ""}, 0, 32, 8, 5, 20},
        {"tunelen 1", {"", "", "", "1", ""}, 1, 32, 8, 5, 20},
        {"tunelen 2", {"", "", "", "2", "16"}, 2, 16, 8, 5, 20},
        {"depth 0", {"", "0", "", "", ""}, 32, 32, 0, 5, 37},
        {"depth 16", {"", "16", "", "", ""}, 32, 32, 16, 5, 37},
        {"fectype 0", {"", "", "0", "", ""}, 32, 32, 8, 15, 45},
        {"fectype 1", {"", "", "1", "", ""}, 32, 32, 8, 11, 45},
        {"fectype 2", {"1000", "3", "2", "64", "64"}, 64, 64, 3, 7, 45},
        {"fectype 3", {"5000", "", "3", "", ""}, 32, 32, 8, 5, 45},
    };
    for (const countcase &c : cases) {
        SCOPED_TRACE(c.name);
        bytesource src;
        modulator m(c.cfg, 8000, src);
        const std::vector<txhandlerfn> want = expectedphases(c);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first transmission" : "second transmission");
            src.data = txtest::randombytes(c.bytes, 7);
            src.pos = 0;
            const std::vector<hoprecord> hops = m.transmission(nullptr, nullptr, want.size() + 10);
            ASSERT_EQ(hops.size(), want.size());
            for (size_t i = 0; i < hops.size(); ++i) {
                ASSERT_EQ(hops[i].phase, want[i]) << "hop " << i;
                EXPECT_EQ(hops[i].result == 0, i + 1 == hops.size()) << "hop " << i;
            }
            // Only the tune symbols before the last are shaped for steady
            // tones; everything else that sounds has the data window.
            for (size_t i = 0; i < hops.size(); ++i) {
                const bool silent = hops[i].phase == txtail;
                const bool tuneshaped = static_cast<int>(i) < std::max(c.tunelen, 1) - 1;
                EXPECT_EQ(hops[i].window, silent       ? nullptr
                                          : tuneshaped ? txtunewin
                                                       : txdatawin)
                    << "hop " << i;
            }
            EXPECT_EQ(m.tx().txwin, txtunewin);
            EXPECT_EQ(m.tx().txhandler, txtune);
            EXPECT_EQ(m.tx().symcount, c.tunelen);
        }
    }
}

TEST(Sequencer, ShortBufferLeavesTheTransmissionWhereItWas) {
    bytesource src;
    modulator m({}, 8000, src);
    ASSERT_EQ(m.tx().bufsize, 111u);
    std::vector<int16_t> buf(111);
    ASSERT_EQ(modmodulate(&m.state(), buf.data(), 111), 96);
    const int32_t count = m.tx().symcount;
    const cplx ola = m.tx().olablock[40];
    EXPECT_EQ(modmodulate(&m.state(), buf.data(), 110), 0);
    EXPECT_EQ(m.tx().symcount, count);
    EXPECT_EQ(m.tx().olablock[40].re, ola.re);
    EXPECT_EQ(m.tx().olablock[40].im, ola.im);
}

// A txread that fails inside word 0 but delivers again for word 1 keeps the
// data phase going; the failed word goes out with what it had, zeros above.
TEST(Sequencer, DryWordZeroDoesNotEndTheData) {
    struct drycase {
        int failcall;
        uint32_t word0;  // word 0 of the first data symbol
    };
    const std::vector<uint8_t> bytes = {0xa5, 0x3c, 0x0f, 0x81, 0x7e, 0x55, 0x99};
    // Uncoded, uninterleaved: the words are the raw bits, LSB first.
    for (const drycase c : {drycase{1, 0x0000}, drycase{2, 0x00a5}}) {
        SCOPED_TRACE(c.failcall);
        bytesource src;
        src.data = bytes;
        src.failcall = c.failcall;
        modulator m({"", "0", "0", "1", "16"}, 8000, src);
        std::vector<hoprecord> hops = m.transmission();
        const auto first =
            std::find_if(hops.begin(), hops.end(), [](auto &h) { return h.phase == txdata; });
        ASSERT_NE(first, hops.end());
        EXPECT_EQ(first->words[0], c.word0);
        // Word 1 starts at the byte after the ones word 0 consumed.
        const size_t next = c.failcall == 1 ? 0 : 1;
        EXPECT_EQ(first->words[1], (bytes[next] | bytes[next + 1] << 8) & 0x7fffu);
        EXPECT_EQ((first + 1)->phase, txdata);
        // Every byte was still sent: 56 or 48 remaining bits after word 0.
        const auto data =
            std::count_if(hops.begin(), hops.end(), [](auto &h) { return h.phase == txdata; });
        const int bitsleft = 8 * static_cast<int>(bytes.size()) - (c.failcall == 1 ? 0 : 8);
        EXPECT_EQ(data, 1 + (bitsleft - 15) / 30 + 1);
    }
}

// One hop is 32 internal samples: 32 * samprate / fsint host samples, each
// call within one of that, and on average exactly that.
TEST(Sequencer, SamplesPerCallFollowTheRateRatio) {
    const double fsint = 2500.0 * static_cast<double>(static_cast<float>(16.0 / 15.0));
    for (const unsigned rate : {8000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        bytesource src;
        // 8000 Hz: two transmissions of 3.2 minutes each; the other rates
        // average over about 1900 hops.
        src.data = txtest::randombytes(rate == 8000 ? 20000 : 1000, 3);
        modulator m({}, rate, src);
        const double perhop = 32.0 * rate / fsint;
        long total = 0, calls = 0;
        int lo = 1 << 30, hi = 0;
        for (int round = 0; round < 2; ++round) {
            src.pos = 0;
            for (const hoprecord &h : m.transmission()) {
                if (h.result == 0) continue;  // the closing hop withholds its count
                total += h.result;
                ++calls;
                lo = std::min(lo, h.result);
                hi = std::max(hi, h.result);
                ASSERT_LE(static_cast<unsigned>(h.result), m.tx().bufsize);
            }
        }
        if (rate == 8000) {
            // The float step is just above 1/3 yet every call yields 96.
            EXPECT_EQ(lo, 96);
            EXPECT_EQ(hi, 96);
        } else {
            EXPECT_GE(lo, static_cast<int>(std::floor(perhop)));
            EXPECT_LE(hi, static_cast<int>(std::ceil(perhop)));
        }
        EXPECT_NEAR(static_cast<double>(total) / static_cast<double>(calls), perhop, 1e-3);
        RecordProperty("samples_per_call_" + std::to_string(rate),
                       std::to_string(lo) + ".." + std::to_string(hi) + " mean " +
                           std::to_string(static_cast<double>(total) / static_cast<double>(calls)));
    }
}

}  // namespace
