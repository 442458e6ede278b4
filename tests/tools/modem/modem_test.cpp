// The host's modem wrappers on the real plug-in: frames through audio, the
// link report taken from the plug-in's typed reports, and the configuration
// warnings checked against what the receiver really does.
// uses: audio (the channel simulator as the path under test)
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "audio/channel.h"
#include "modem/modem.h"
#include "robust/robustframe.h"

namespace {

using chorus::ModemParams;
using chorus::Plugin;
using Bytes = std::vector<uint8_t>;

const Plugin &plugin() {
    static Plugin p(CHORUS_LIBRARY_PATH);
    return p;
}

ModemParams params(unsigned tunelen, unsigned prelen) {
    ModemParams p;
    p.values[ModemParams::tunelen] = std::to_string(tunelen);
    p.values[ModemParams::prelen] = std::to_string(prelen);
    return p;
}

// One transmission of a few framed payloads, with a second of silence on
// either side.
std::vector<int16_t> transmission(const ModemParams &tx, const std::vector<Bytes> &frames) {
    chorus::hdlc::Encoder enc;
    enc.flags(4);
    for (const auto &f : frames) enc.frame(f);
    enc.flags(2);
    const Bytes stream = enc.take();
    chorus::Transmitter t(plugin(), tx);
    std::vector<int16_t> audio(t.rate(), 0);
    t.transmit(stream, [&audio](std::span<const int16_t> s) {
        audio.insert(audio.end(), s.begin(), s.end());
    });
    audio.insert(audio.end(), t.rate(), 0);
    return audio;
}

struct Heard {
    std::vector<Bytes> frames;
    std::vector<chorus::ReceptionReport> reports;
};

Heard receive(const ModemParams &rx, const std::vector<int16_t> &audio, std::size_t block) {
    Heard h;
    chorus::Receiver r(
        plugin(), rx, 8000,
        {[&h](std::span<const uint8_t> p, double) { h.frames.emplace_back(p.begin(), p.end()); },
         [&h](chorus::Receiver::Event e, const chorus::ReceptionReport &rep) {
             if (e == chorus::Receiver::Event::lost || e == chorus::Receiver::Event::timeout)
                 h.reports.push_back(rep);
         },
         nullptr});
    for (std::size_t i = 0; i < audio.size(); i += block)
        r.feed(std::span<const int16_t>(audio).subspan(i, std::min(block, audio.size() - i)));
    r.finish();
    return h;
}

const std::vector<Bytes> payloads = {Bytes(40, 0x7E), Bytes{'h', 'e', 'l', 'l', 'o'},
                                     Bytes(120, 0xFF)};

TEST(Modem, FramesAndReportThroughANoisyOffsetChannel) {
    const auto clean = transmission(ModemParams{}, payloads);
    chorus::ChannelOptions cp;
    cp.snr_db = 15;
    cp.offset_hz = 40;
    cp.seed = 2;
    const auto heard = chorus::apply_channel(clean, cp);
    // Block sizes must not matter: one sample, an odd size, a large one.
    for (std::size_t block : {std::size_t{1}, std::size_t{77}, std::size_t{4096}}) {
        const Heard h = receive(ModemParams{}, heard, block);
        EXPECT_EQ(h.frames, payloads) << "block " << block;
        ASSERT_EQ(h.reports.size(), 1u);
        const auto &r = h.reports[0];
        EXPECT_TRUE(r.locked);
        // The signal arrives 40 Hz high and the report says so, with its sign.
        EXPECT_NEAR(r.lock_offset_hz, 40.0, 2.0);
        ASSERT_EQ(r.tune_offset_hz.size(), 4u);
        EXPECT_NEAR(r.tune_offset_hz[0], 40.0, 3.0);
        ASSERT_EQ(r.snr.size(), 15u);
        ASSERT_EQ(r.fec_per_tone.size(), 15u);
        int sum = 0;
        for (int v : r.fec_per_tone) sum += v;
        EXPECT_EQ(sum, r.fec_total);
        EXPECT_GT(r.words, 0);
        for (const chorus::Snr &snr : r.snr) {
            EXPECT_EQ(snr.kind, chorus::Snr::Kind::measured);
            EXPECT_TRUE(snr.db > 5 && snr.db < 30) << snr.db;
        }
        EXPECT_EQ(r.frames_good, payloads.size());
        EXPECT_LT(r.found_at, r.locked_at);
        EXPECT_LT(r.locked_at, r.lost_at);
    }
}

// No measurable noise and no power stay what they are, never 0 dB.
TEST(Modem, SnrKeepsTheKinds) {
    using K = chorus::Snr::Kind;
    const struct {
        chorus_snr in;
        K kind;
        double db;
    } reported[] = {{{CHORUS_SNR_MEASURED, 12.5f}, K::measured, 12.5},
                    {{CHORUS_SNR_NO_NOISE, 0.0f}, K::no_noise, 0},
                    {{CHORUS_SNR_NO_POWER, 0.0f}, K::no_power, 0}};
    for (const auto &c : reported) {
        EXPECT_EQ(chorus::snr_from(c.in).kind, c.kind);
        EXPECT_EQ(chorus::snr_from(c.in).db, c.db);
    }
    const struct {
        chorus::Snr snr;
        int decimals;
        const char *text;
    } cases[] = {{{K::measured, 12.34}, 1, "12.3"}, {{K::measured, 7.6}, 0, "8"},
                 {{K::no_noise, 0}, 1, ">99.9"},    {{K::no_noise, 0}, 0, ">99"},
                 {{K::no_power, 0}, 1, "--"},       {{K::no_power, 0}, 0, "--"}};
    for (const auto &c : cases) EXPECT_EQ(c.snr.text(c.decimals), c.text);
    EXPECT_LT((chorus::Snr{K::no_power, 0}.rank()), (chorus::Snr{K::measured, -50}.rank()));
    EXPECT_GT((chorus::Snr{K::no_noise, 0}.rank()), (chorus::Snr{K::measured, 200}.rank()));
}

// The opt-in symbol hook: every data symbol of the reception, numbered from
// the lock, timed within it.
TEST(Modem, SymbolHookSeesEveryDataSymbol) {
    const auto audio = transmission(ModemParams{}, payloads);
    std::vector<uint32_t> indices;
    std::vector<double> times;
    std::vector<chorus::ReceptionReport> reports;
    chorus::Receiver r(plugin(), ModemParams{}, 8000,
                       {nullptr,
                        [&](chorus::Receiver::Event e, const chorus::ReceptionReport &rep) {
                            if (e == chorus::Receiver::Event::lost) reports.push_back(rep);
                        },
                        nullptr,
                        [&](uint32_t index, double t, const chorus::Receiver::Phasors &) {
                            indices.push_back(index);
                            times.push_back(t);
                        }});
    r.feed(audio);
    r.finish();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_FALSE(indices.empty());
    for (std::size_t i = 0; i < indices.size(); ++i) ASSERT_EQ(indices[i], i);
    EXPECT_GE(times.front(), reports[0].locked_at);
    EXPECT_LE(times.back(), reports[0].lost_at);
    // Every good symbol carries two code words.
    EXPECT_GE(2 * indices.size(), static_cast<std::size_t>(reports[0].words));
}

// At 0 dB most of a robust transmission's symbols look bad to the
// plug-in's carrier detector, though the host decodes them: the carrier
// must stay held from the lock through the header search to the end the
// header announced, not run out in the search and lose the transmission a
// block or two in.
TEST(Modem, RobustCarrierHeldToTheAnnouncedEndAtZeroDb) {
    const ModemParams robust = ModemParams::robust_mode(*chorus::robust::find_rate("robust"));
    const std::vector<Bytes> sent(15, Bytes(128, 0x5A));  // 13 s of data
    const auto clean = transmission(robust, sent);
    chorus::ChannelOptions cp;
    cp.snr_db = 0;
    cp.seed = 4;
    const Heard h = receive(robust, chorus::apply_channel(clean, cp), 4096);
    ASSERT_EQ(h.reports.size(), 1u);
    const auto &r = h.reports[0];
    ASSERT_NE(r.robust_rate, nullptr) << "the fixture no longer reads the header";
    const double signal_end = static_cast<double>(clean.size()) / 8000 - 1;
    EXPECT_GT(r.lost_at, signal_end - 0.5) << "locked at " << r.locked_at;
    EXPECT_GE(h.frames.size(), 12u);
}

TEST(Modem, FinishClosesAReceptionCutShort) {
    auto audio = transmission(ModemParams{}, {Bytes(400, 0x55)});
    audio.resize(audio.size() / 2);  // cut in the middle of the data
    const Heard h = receive(ModemParams{}, audio, 512);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_TRUE(h.reports[0].locked);
    EXPECT_TRUE(h.frames.empty());
}

// The warnings must name exactly the settings that fail: each case runs a
// clean transmission and checks whether the receiver got every frame.
TEST(Modem, CompatibilityWarningsMatchTheReceiver) {
    struct Case {
        unsigned tx_tune, tx_pre, rx_tune, rx_pre;
        bool works;
    };
    const Case cases[] = {
        {32, 32, 16, 16, true},                           // defaults
        {32, 32, 0, 32, true},                            // no tune phase: no time-out
        {32, 32, 8, 20, true},  {32, 32, 8, 28, false},   // found early: the search times out
        {16, 32, 16, 16, true}, {16, 32, 24, 16, false},  // requires more tune than is sent
        {0, 32, 16, 16, false},                           // no tune phase sent, one required
        {32, 16, 0, 32, false},                           // more detections than preamble symbols
    };
    for (const auto &c : cases) {
        const auto tx = params(c.tx_tune, c.tx_pre);
        const auto rx = params(c.rx_tune, c.rx_pre);
        const auto warnings = chorus::compatibility_warnings(chorus::ModemSettings::transmitter(tx),
                                                             chorus::ModemSettings::receiver(rx));
        const Heard h = receive(rx, transmission(tx, payloads), 1000);
        const std::string label = "tx " + std::to_string(c.tx_tune) + "/" +
                                  std::to_string(c.tx_pre) + " rx " + std::to_string(c.rx_tune) +
                                  "/" + std::to_string(c.rx_pre);
        EXPECT_EQ(h.frames == payloads, c.works) << label;
        EXPECT_EQ(warnings.empty(), c.works) << label;
    }
}

TEST(Modem, RefusedRatesAreErrorsNotSilence) {
    EXPECT_THROW(chorus::Transmitter(plugin(), ModemParams{}, 999), std::runtime_error);
    EXPECT_THROW(chorus::Receiver(plugin(), ModemParams{}, 400000, {}), std::runtime_error);
    EXPECT_THROW(Plugin("/nonexistent/libchorus.so"), std::runtime_error);
}

}  // namespace
