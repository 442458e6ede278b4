// The clock-offset measurement on real modem audio, and the acquisition's
// replays: every frame once, whatever had to be decoded twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "acquisition.h"
#include "channel.h"
#include "driftmeter.h"
#include "hdlc.h"
#include "testmodem.h"

namespace {

using chorus::ModemParams;
using chorus::Plugin;
using Bytes = std::vector<uint8_t>;

using chorus::test::plugin;
using chorus::test::transmissions;

ModemParams uncoded() {
    ModemParams p;
    p.values[ModemParams::fectype] = "0";
    return p;
}

std::vector<Bytes> payloads(int count, std::size_t size) {
    std::mt19937 gen(7);
    std::vector<Bytes> out(static_cast<std::size_t>(count), Bytes(size));
    for (auto &b : out) std::generate(b.begin(), b.end(), [&gen] { return uint8_t(gen()); });
    return out;
}

std::vector<int16_t> through_channel(const std::vector<int16_t> &audio, double ppm, double snr) {
    chorus::ChannelParams p;
    p.ppm = ppm;
    p.snr_db = snr;
    p.seed = 11;
    return chorus::apply_channel(audio, p);
}

// Ten seconds of uncoded frames, as the sender fills a transmission.
const std::vector<Bytes> &long_frames() {
    static const std::vector<Bytes> f = payloads(20, 128);
    return f;
}

TEST(DriftMeter, MeasuresTheSendersClockOffsetEitherWay) {
    const auto clean = transmissions(uncoded(), long_frames(), 1);
    for (const double ppm : {-300.0, -100.0, 100.0, 300.0}) {
        SCOPED_TRACE(ppm);
        const auto audio = through_channel(clean, ppm, 10);
        chorus::DriftMeter meter(8000, chorus::ModemSettings::receiver(uncoded()).symbol_rate());
        // Counting only where the transmission is: from its first second on.
        const std::size_t start = 8000, end = audio.size() - 8000;
        meter.observe(std::span(audio).first(start), false);
        meter.observe(std::span(audio).subspan(start, end - start), true);
        meter.observe(std::span(audio).subspan(end), false);
        ASSERT_TRUE(meter.ppm().has_value());
        // The transmission's closing fill is random, so the figure wanders a
        // little from run to run (seen: 10.3 ppm off); an error below the
        // 20 ppm the receiver leaves uncorrected costs nothing measurable.
        constexpr double tolerance_ppm = 20;
        EXPECT_NEAR(*meter.ppm(), ppm, tolerance_ppm);
    }
}

TEST(DriftMeter, GivesNoFigureForNoiseOrTooLittleAudio) {
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<int16_t> hiss(8000 * 20);
    for (auto &s : hiss) s = static_cast<int16_t>(noise(gen));
    const double symrate = chorus::ModemSettings{}.symbol_rate();
    chorus::DriftMeter on_noise(8000, symrate);
    on_noise.observe(hiss, true);
    EXPECT_FALSE(on_noise.ppm().has_value());

    const auto signal = transmissions(uncoded(), long_frames(), 1);
    chorus::DriftMeter short_look(8000, symrate);
    short_look.observe(std::span(signal).subspan(8000, 8000), true);
    EXPECT_FALSE(short_look.ppm().has_value());
}

struct Delivered {
    std::vector<Bytes> frames;
    int receptions = 0;
};

Delivered acquire(const std::vector<int16_t> &audio, const ModemParams &rx,
                  chorus::AcquisitionOptions options) {
    Delivered d;
    chorus::Acquisition a(
        plugin(), rx, 8000,
        {[&d](std::span<const uint8_t> p, double) { d.frames.emplace_back(p.begin(), p.end()); },
         [&d](chorus::Receiver::Event e, const chorus::LinkReport &) {
             if (e == chorus::Receiver::Event::lost) ++d.receptions;
         },
         nullptr},
        1024, options);
    for (std::size_t i = 0; i < audio.size(); i += 1000)
        a.feed(std::span(audio).subspan(i, std::min<std::size_t>(1000, audio.size() - i)));
    a.finish();
    EXPECT_EQ(a.frame_counts().good, d.frames.size()) << "each frame counted once";
    return d;
}

// The first transmission runs uncorrected and is decoded again once the
// offset is known; its frames must come out once each, and those of the
// second (corrected from the start) too.
TEST(Acquisition, ClockOffsetDeliversEveryFrameOnce) {
    const auto audio = through_channel(transmissions(uncoded(), long_frames(), 2), 300, 30);
    const Delivered plain = acquire(audio, uncoded(), {true, false});
    EXPECT_LT(plain.frames.size(), 40u) << "the fixture no longer shows the drift";

    const Delivered d = acquire(audio, uncoded(), {});
    EXPECT_EQ(d.receptions, 2);
    ASSERT_EQ(d.frames.size(), 40u);
    for (int i = 0; i < 2; ++i)
        for (std::size_t k = 0; k < 20; ++k)
            EXPECT_EQ(d.frames[static_cast<std::size_t>(i) * 20 + k], long_frames()[k]);
}

}  // namespace
