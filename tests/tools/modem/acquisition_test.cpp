// The clock-offset measurement on real modem audio, and the acquisition's
// replays: every frame once, whatever had to be decoded twice.
// uses: audio (the channel simulator as the path under test)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>

#include "audio/channel.h"
#include "modem/acquisition.h"
#include "modem/driftmeter.h"
#include "modem/hdlc.h"
#include "robust/robustframe.h"
#include "support/testmodem.h"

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

std::vector<int16_t> through_channel(const std::vector<int16_t> &audio, double ppm, double snr,
                                     chorus::Fading fading = chorus::Fading::none,
                                     uint64_t seed = 11) {
    chorus::ChannelOptions p;
    p.ppm = ppm;
    p.snr_db = snr;
    p.fading = fading;
    p.seed = seed;
    return chorus::apply_channel(audio, p);
}

// Ten seconds of uncoded frames, as the sender fills a transmission.
// What a sending of the same frames in each of count transmissions put on
// the air, for comparing with what was delivered in any order.
std::vector<Bytes> sent_times(const std::vector<Bytes> &frames, int count) {
    std::vector<Bytes> sent;
    for (int i = 0; i < count; ++i) sent.insert(sent.end(), frames.begin(), frames.end());
    return sent;
}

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

ModemParams at_bitrate(const char *bitrate) {
    ModemParams p;
    p.values[ModemParams::bitrate] = bitrate;
    return p;
}

// Four transmissions of about 10 s of a text file, as the sender sends it:
// what every transmission begins and ends with is the same, and text holds
// the symbol line off in patterns.
std::vector<int16_t> text_file(const ModemParams &p, int frames_each) {
    const std::string text = "The receiver measures the sender's clock from the audio alone. ";
    std::vector<int16_t> out;
    std::size_t at = 0;
    for (int t = 0; t < 4; ++t) {
        std::vector<Bytes> frames(static_cast<std::size_t>(frames_each), Bytes(128));
        for (auto &b : frames)
            for (auto &c : b) c = static_cast<uint8_t>(text[at++ % (text.size() - 3)]);
        const auto one = transmissions(p, frames, 1);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

struct ClockReading {
    std::optional<chorus::DriftMeter::Estimate> estimate;
    std::optional<double> known;
    double corrected = 0;
};

ClockReading clock_of(const ModemParams &p, const std::vector<int16_t> &audio) {
    const unsigned rate = chorus::ModemSettings::receiver(p).preferred_rate();
    chorus::Acquisition a(plugin(), p, rate, {nullptr, nullptr, nullptr});
    a.feed(audio);
    a.finish();
    return {a.clock_estimate(), a.measured_ppm(), a.corrected_ppm()};
}

// A figure given out is right to within twice its uncertainty, and that is
// small enough to act on; taken out only then.
void expect_honest(const ClockReading &r, double ppm) {
    if (!r.known) {
        EXPECT_EQ(r.corrected, 0) << "corrected by an unknown figure";
        return;
    }
    ASSERT_TRUE(r.estimate.has_value());
    const double u = r.estimate->uncertainty;
    EXPECT_NEAR(*r.known, ppm, 2 * u);
    EXPECT_TRUE(u <= chorus::DriftMeter::max_uncertainty_ppm || std::fabs(*r.known) >= 4 * u) << u;
}

// On a clean channel the figure is right to within its uncertainty (before
// the lead-in and lead-out were left out: 7 ppm off for a text file at
// 2500 bit/s, 40 ppm and more at 1000 bit/s); at 2500 bit/s that is small
// enough to give it out. At 1000 bit/s a 10 s transmission leaves little to
// compare.
TEST(DriftMeter, ReadsNoOffsetIntoWhatEveryTransmissionCarries) {
    struct Case {
        const char *bitrate;
        int frames;
        bool must_know;
    };
    for (const Case c : {Case{"2500", 8, true}, Case{"1000", 3, false}}) {
        const ModemParams p = at_bitrate(c.bitrate);
        const auto clean = text_file(p, c.frames);
        for (const double ppm : {-100.0, 0.0, 20.0}) {
            SCOPED_TRACE(std::string(c.bitrate) + " bit/s, " + std::to_string(ppm) + " ppm");
            const ClockReading r = clock_of(p, through_channel(clean, ppm, 30));
            expect_honest(r, ppm);
            if (c.must_know) {
                EXPECT_TRUE(r.known.has_value());
            }
        }
    }
}

// Two-path fading makes the symbol timing wander between the paths: a few
// receptions leave the figure tens of ppm off. The uncertainty must say so,
// and the figure not be given out (nor taken out) until it is known.
TEST(DriftMeter, SaysHowLittleFadingLetsItKnow) {
    const ModemParams p = at_bitrate("2500");
    const auto clean = text_file(p, 8);
    for (const auto fading : {chorus::Fading::moderate, chorus::Fading::poor})
        for (const uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE(std::string(chorus::fading_name(fading)) + " seed " +
                         std::to_string(seed));
            const ClockReading r = clock_of(p, through_channel(clean, 20, 15, fading, seed));
            expect_honest(r, 20);
            if (r.estimate) {
                EXPECT_LE(std::fabs(r.estimate->ppm - 20), 3 * r.estimate->uncertainty)
                    << r.estimate->ppm;
            }
        }
}

struct Delivered {
    std::vector<Bytes> frames;
    int receptions = 0;
    int timeouts = 0;
    uint64_t reported_good = 0;  // good frames the receptions' reports give
    bool reports_locked = true;  // every reception's report says when it locked
};

// The byte stream passed on (for bit error counts) is the first pass's: it
// holds no frame more often than the receiver delivered it, replays or not.
void expect_bytes_once(const std::vector<Bytes> &from_bytes, const Delivered &d) {
    if (!d.frames.empty()) {
        EXPECT_FALSE(from_bytes.empty()) << "no bytes passed on";
    }
    for (const Bytes &f : from_bytes)
        EXPECT_LE(std::ranges::count(from_bytes, f), std::ranges::count(d.frames, f))
            << "a frame's bytes passed on twice";
}

Delivered acquire(const std::vector<int16_t> &audio, const ModemParams &rx,
                  chorus::AcquisitionOptions options, unsigned rate = 8000) {
    Delivered d;
    chorus::hdlc::Decoder stream;
    std::vector<Bytes> from_bytes;
    chorus::Acquisition a(
        plugin(), rx, rate,
        {[&d](std::span<const uint8_t> p, double) { d.frames.emplace_back(p.begin(), p.end()); },
         [&d](chorus::Receiver::Event e, const chorus::ReceptionReport &r) {
             if (e == chorus::Receiver::Event::timeout) ++d.timeouts;
             if (e != chorus::Receiver::Event::lost) return;
             ++d.receptions;
             d.reported_good += r.frames_good;
             if (r.locked_at < 0 || r.locked_at > r.lost_at) d.reports_locked = false;
         },
         nullptr, nullptr,
         [&](std::span<const uint8_t> b) {
             stream.feed(b, [&](std::span<const uint8_t> p) {
                 from_bytes.emplace_back(p.begin(), p.end());
             });
         }},
        1024, options);
    for (std::size_t i = 0; i < audio.size(); i += 1000)
        a.feed(std::span(audio).subspan(i, std::min<std::size_t>(1000, audio.size() - i)));
    a.finish();
    EXPECT_EQ(a.frame_counts().good, d.frames.size()) << "each frame counted once";
    expect_bytes_once(from_bytes, d);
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
    // Each transmission's frames once each; a frame that the first pass
    // missed comes with the replay, after those it did decode.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto first = d.frames.begin() + static_cast<std::ptrdiff_t>(i * 20);
        EXPECT_TRUE(std::is_permutation(first, first + 20, long_frames().begin()))
            << "transmission " << i;
    }
}

// A robust transmission as long as the longest `chorus send` makes (at
// robust-mid, 1000 bit/s) runs minutes uncorrected before the offset is
// known; the audio kept must reach back to its start for the replay.
TEST(Acquisition, ReplaysTheLongestRobustSending) {
    const ModemParams p = ModemParams::robust_mode(*chorus::robust::find_rate("robust-mid"));
    const chorus::ModemSettings s = chorus::ModemSettings::transmitter(p);
    const double seconds = chorus::robust::longest_send_seconds();
    ASSERT_EQ(seconds, p.robust->send_seconds) << "the fixture no longer is the longest";
    const auto symbols = static_cast<std::size_t>(seconds * s.symbol_rate()) - s.overhead_symbols();
    const auto count = static_cast<int>(chorus::robust::capacity(*p.robust, symbols) / 160);
    const auto frames = payloads(count, 150);
    const auto audio = through_channel(transmissions(p, frames), 300, 20);

    const unsigned rate = s.preferred_rate();
    const Delivered plain = acquire(audio, p, {true, false}, rate);
    EXPECT_LT(plain.frames.size(), frames.size()) << "the fixture no longer shows the drift";
    const Delivered d = acquire(audio, p, {}, rate);
    EXPECT_EQ(d.receptions, 1);
    EXPECT_TRUE(
        std::is_permutation(d.frames.begin(), d.frames.end(), frames.begin(), frames.end()));
}

// The same in robust mode, whose first transmission then brings bad frames:
// it is decoded again at the right clock rate, not only locked later.
TEST(Acquisition, RobustClockOffsetDeliversEveryFrameOnce) {
    const ModemParams robust = ModemParams::robust_mode(*chorus::robust::find_rate("robust"));
    const auto audio = through_channel(transmissions(robust, long_frames(), 2), 300, 30);
    chorus::AcquisitionOptions uncorrected;
    uncorrected.correct_drift = false;
    EXPECT_LT(acquire(audio, robust, uncorrected).frames.size(), 40u)
        << "the fixture no longer shows the drift";

    const Delivered d = acquire(audio, robust, {});
    EXPECT_EQ(d.receptions, 2);
    ASSERT_EQ(d.frames.size(), 40u);
    const std::vector<Bytes> sent = sent_times(long_frames(), 2);
    EXPECT_TRUE(std::is_permutation(d.frames.begin(), d.frames.end(), sent.begin()));
}

// Poor fading at 20 dB: one of the three transmissions locks on a preamble
// that the echo has spoilt for the symbol timing and yields no frame.
// Decoded again by a demodulator that locks later in the preamble, it
// yields all of them, each once, and one report for each transmission.
TEST(Acquisition, RobustReceptionWithoutFramesIsDecodedAgainLockedLater) {
    const ModemParams robust = ModemParams::robust_mode(*chorus::robust::find_rate("robust"));
    const auto frames = payloads(12, 128);
    const auto audio =
        through_channel(transmissions(robust, frames, 3), 0, 20, chorus::Fading::poor, 3);
    chorus::AcquisitionOptions once;
    once.relock = false;
    EXPECT_EQ(acquire(audio, robust, once).frames.size(), 24u)
        << "the fixture no longer shows the badly timed lock";

    const Delivered d = acquire(audio, robust, {});
    EXPECT_EQ(d.receptions, 3);
    EXPECT_EQ(d.reported_good, 36u);
    ASSERT_EQ(d.frames.size(), 36u);
    const std::vector<Bytes> sent = sent_times(frames, 3);
    EXPECT_TRUE(std::is_permutation(d.frames.begin(), d.frames.end(), sent.begin()));
}

// Poor fading at 16 dB: preamble searches time out after the tune tones,
// and the false-start replay does not find the transmissions either.
// Searched again by demodulators whose internal frames lie elsewhere, each
// transmission locks, and every frame comes once, with a report of each.
TEST(Acquisition, RobustSearchThatTimedOutIsMadeAgain) {
    const ModemParams robust = ModemParams::robust_mode(*chorus::robust::find_rate("robust"));
    const auto frames = payloads(12, 128);
    const auto audio =
        through_channel(transmissions(robust, frames, 3), 0, 16, chorus::Fading::poor, 111);
    chorus::AcquisitionOptions once;
    once.relock = false;
    const Delivered plain = acquire(audio, robust, once);
    EXPECT_GT(plain.timeouts, 0) << "the fixture no longer shows the search's time-out";
    EXPECT_LT(plain.frames.size(), 36u);

    const Delivered d = acquire(audio, robust, {});
    EXPECT_GT(d.timeouts, 0) << "the time-out told as it came";
    EXPECT_EQ(d.receptions, 3);
    EXPECT_EQ(d.reported_good, 36u);
    EXPECT_TRUE(d.reports_locked) << "a reception found again reported with its lock";
    ASSERT_EQ(d.frames.size(), 36u);
    const std::vector<Bytes> sent = sent_times(frames, 3);
    EXPECT_TRUE(std::is_permutation(d.frames.begin(), d.frames.end(), sent.begin()));
}

}  // namespace
