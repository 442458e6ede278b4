// Modulator to demodulator through the exported interface: the data, the
// carrier reports and the log lines that a host sees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "rx/rxharness.h"

namespace {

using namespace rxtest;

const std::vector<int> withtune{0, 1, 1, 0};
const std::vector<int> withouttune{0, 1, 0};

struct loopcase {
    const char *name;
    linkcfg cfg;
};

void PrintTo(const loopcase &c, std::ostream *os) {
    *os << c.name;
}

class Loopback : public ::testing::TestWithParam<loopcase> {};

TEST_P(Loopback, DeliversTheDataAndReportsTheCarrier) {
    const linkcfg &cfg = GetParam().cfg;
    const auto data = payload(40);
    auto audio = transmit(cfg, data);
    appendsilence(audio, 0.5, cfg.samprate);
    const reception r = receive(cfg, audio);
    EXPECT_TRUE(carries(r.bytes, data)) << r.bytes.size() << " bytes received";
    const bool tune = !(cfg.rxtunelen && std::string(cfg.rxtunelen) == "0");
    EXPECT_EQ(r.states, tune ? withtune : withouttune);
}

INSTANTIATE_TEST_SUITE_P(
    Links, Loopback,
    ::testing::Values(loopcase{"defaults", {}}, loopcase{"uncoded", {.fectype = "0"}},
                      loopcase{"hamming", {.fectype = "1"}}, loopcase{"bch", {.fectype = "2"}},
                      loopcase{"nointerleaver", {.depth = "0"}}, loopcase{"depth1", {.depth = "1"}},
                      loopcase{"depth16", {.depth = "16"}},
                      loopcase{"slowest", {.bitrate = "1000", .samprate = 8000}},
                      loopcase{"fastest", {.bitrate = "5000", .samprate = 16000}},
                      loopcase{"host11025", {.samprate = 11025}},
                      loopcase{"host44100", {.samprate = 44100}},
                      loopcase{"host48000", {.samprate = 48000}},
                      loopcase{"notunephase", {.rxtunelen = "0"}}),
    [](const ::testing::TestParamInfo<loopcase> &test) { return std::string(test.param.name); });

TEST(FileAssembly, BlockSizeChangesNothing) {
    const linkcfg cfg;
    const auto data = payload(24);
    auto audio = transmit(cfg, data);
    appendsilence(audio, 0.5, cfg.samprate);
    const reception whole = receive(cfg, audio, 4096);
    ASSERT_TRUE(carries(whole.bytes, data));
    for (size_t block : {size_t{1}, size_t{7}}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(receive(cfg, audio, block).events, whole.events);
    }
}

// The correction that locks the preamble is the mixer frequency in Hz: it
// cancels the offset, so it has the offset's size and the opposite sign.
TEST(FileAssembly, MeasuresAFrequencyOffset) {
    const linkcfg cfg;
    const auto data = payload(40);
    for (double hz : {20.0, -20.0}) {
        SCOPED_TRACE(hz);
        auto audio = shift(transmit(cfg, data), hz, cfg.samprate);
        appendsilence(audio, 0.5, cfg.samprate);
        const reception r = receive(cfg, audio);
        double measured = 0.0;
        ASSERT_EQ(std::sscanf(r.line("Preamble at: ").c_str(), "Preamble at: %lfHz", &measured), 1);
        EXPECT_NEAR(measured, -hz, 1.0);
        EXPECT_TRUE(carries(r.bytes, data));
        EXPECT_EQ(r.states, withtune);
    }
}

TEST(FileAssembly, SurvivesModerateNoise) {
    const linkcfg cfg;
    const auto data = payload(40);
    auto audio = transmit(cfg, data);
    appendsilence(audio, 0.5, cfg.samprate);
    addnoise(audio, 1500.0, 1);
    const reception r = receive(cfg, audio);
    EXPECT_TRUE(carries(r.bytes, data));
    EXPECT_EQ(r.states, withtune);
}

TEST(FileAssembly, NoCarrierInSilenceOrNoise) {
    for (const char *tunelen : {static_cast<const char *>(nullptr), "0"}) {
        SCOPED_TRACE(tunelen ? tunelen : "default");
        const linkcfg cfg{.rxtunelen = tunelen};
        std::vector<int16_t> silence;
        appendsilence(silence, 5.0, cfg.samprate);
        EXPECT_EQ(receive(cfg, silence).states, std::vector<int>{0});
        std::vector<int16_t> noise = silence;
        addnoise(noise, 4000.0, 2);
        const reception r = receive(cfg, noise);
        EXPECT_EQ(r.states, std::vector<int>{0});
        EXPECT_TRUE(r.bytes.empty());
    }
}

// A transmission cut off in the middle of its data: the digital silence
// after it degrades every symbol, so the carrier is lost within a few dozen
// symbols instead of decoding silence as an endless run of 0xff bytes.
TEST(FileAssembly, DigitalSilenceLosesTheCarrier) {
    const linkcfg cfg;
    const auto data = payload(200);
    auto audio = transmit(cfg, data);
    audio.resize(audio.size() / 2);
    appendsilence(audio, 5.0, cfg.samprate);
    const reception r = receive(cfg, audio);
    EXPECT_EQ(r.states, withtune);
    EXPECT_NE(r.line("Carrier lost at: "), "");
    EXPECT_LT(r.bytes.size(), data.size() / 2);
}

// A dropout of 0.3 s (25 symbols) in the middle of the data: the receiver's
// own hold loses the carrier there and never finds the rest, a hold of 1 s
// carries one reception across it and delivers the data after it too, and
// loses the carrier a second after the end. A hold of 0 or less is the
// receiver's own: everything it reports, in order, is as without the call.
TEST(FileAssembly, CarrierHoldBridgesADropout) {
    const auto data = payload(400);
    linkcfg cfg;
    auto audio = transmit(cfg, data);
    const size_t middle = audio.size() / 2;
    std::fill_n(audio.begin() + static_cast<std::ptrdiff_t>(middle), cfg.samprate * 3 / 10,
                int16_t{0});
    appendsilence(audio, 2.0, cfg.samprate);

    const reception own = receive(cfg, audio, 4096, rxtest::allreports);
    EXPECT_EQ(own.states, withtune);
    EXPECT_FALSE(carries(own.bytes, std::vector<uint8_t>(data.end() - 40, data.end())));

    cfg.rxhold = -1.0;
    EXPECT_EQ(receive(cfg, audio, 4096, rxtest::allreports).events, own.events);

    cfg.rxhold = 1.0;
    const reception held = receive(cfg, audio, 4096, rxtest::allreports);
    EXPECT_EQ(held.states, withtune);
    EXPECT_TRUE(carries(held.bytes, std::vector<uint8_t>(data.end() - 40, data.end())));
    const auto lost = held.ofkind(CHORUS_REPORT_LOST);
    ASSERT_EQ(lost.size(), 1u);
    const double end = static_cast<double>(audio.size()) / cfg.samprate - 2.0;
    EXPECT_NEAR(static_cast<double>(lost[0].sample) / cfg.samprate, end + 1.0, 0.3);
}

// Tune tones that stop short of the required count are followed by digital
// silence: the silence must not complete the count.
TEST(FileAssembly, SilenceAfterTuneTonesIsNoCarrier) {
    const linkcfg cfg;
    auto audio = transmit(cfg, payload(8));
    audio.resize(cfg.samprate / 10);  // about 8 of the 32 tune symbols
    appendsilence(audio, 3.0, cfg.samprate);
    EXPECT_EQ(receive(cfg, audio).states, std::vector<int>{0});
}

// Mean of the per-tone S/N figures of a report line; a figure of ">99" (no
// phase error at all) counts as 99.
double meansnr(const std::string &line, int &items) {
    const char *p = line.c_str() + std::string("S/N ratio:  ").size();
    double sum = 0.0;
    items = 0;
    for (;;) {
        double v = 0.0;
        int used = 0;
        if (std::sscanf(p, " >%lf%n", &v, &used) != 1 && std::sscanf(p, " %lf%n", &v, &used) != 1)
            break;
        sum += v;
        ++items;
        p += used;
    }
    return items ? sum / items : 0.0;
}

// The six lines of a reception in order, with figures that fit the channel:
// the frequency near 0 Hz at loss, the FEC counts adding up, two words
// per good symbol (at least the 32 data symbols of 40 bytes), and an S/N
// that drops when noise is added.
TEST(FileAssembly, ReportsTheLinkAtCarrierLoss) {
    const linkcfg cfg;
    const auto data = payload(40);
    auto clean = transmit(cfg, data);
    appendsilence(clean, 0.5, cfg.samprate);
    auto noisy = clean;
    addnoise(noisy, 3000.0, 4);
    const reception r = receive(cfg, clean);
    ASSERT_EQ(r.lines.size(), 6u);
    const char *prefixes[] = {"Tune tones: ",      "Sync: ",       "Preamble at: ",
                              "Carrier lost at: ", "FEC errors: ", "S/N ratio:  "};
    for (size_t i = 0; i < r.lines.size(); ++i)
        EXPECT_EQ(r.lines[i].rfind(prefixes[i], 0), 0u) << r.lines[i];

    // Until the quality vote catches up, the first five symbols of the random
    // fill count as good, and their errors of +-pi/4 move the frequency loop
    // by up to about 1.6 Hz.
    double lostat = 99.0;
    ASSERT_EQ(std::sscanf(r.lines[3].c_str(), "Carrier lost at: %lfHz", &lostat), 1);
    EXPECT_LT(std::abs(lostat), 2.5);

    const std::string fec = r.lines[4];
    const size_t split = fec.rfind(": ");
    int sum = 0, count = 0, total = -1, words = -1;
    const char *p = fec.c_str() + std::string("FEC errors: ").size();
    for (int v = 0, used = 0; count < 15 && std::sscanf(p, "%d %n", &v, &used) == 1;
         p += used, ++count)
        sum += v;
    ASSERT_EQ(std::sscanf(fec.c_str() + split, ": %d / %d", &total, &words), 2) << fec;
    EXPECT_EQ(count, 15);
    EXPECT_EQ(sum, total);
    EXPECT_EQ(words % 2, 0);
    EXPECT_GE(words, 64);

    int items = 0;
    const double cleansnr = meansnr(r.lines[5], items);
    EXPECT_EQ(items, 15);
    EXPECT_GE(cleansnr, 10.0) << r.lines[5];
    EXPECT_LT(meansnr(receive(cfg, noisy).line("S/N ratio:  "), items), cleansnr - 3.0);
}

}  // namespace
