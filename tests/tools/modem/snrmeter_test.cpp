// The link figures a receiver reports, against a channel of known S/N: the
// S/N in 3000 Hz follows the channel's from -5 to 40 dB, and a clean link
// shows no corrections where the plug-in's own count shows the fill's.
// uses: audio (the channel simulator: noise at a known S/N)
#include "modem/snrmeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio/channel.h"
#include "modem/hdlc.h"
#include "modem/multireceiver.h"
#include "modem/receivesettings.h"
#include "robust/robustframe.h"
#include "support/testmodem.h"

namespace {

using chorus::ModemParams;
using chorus::ReceptionReport;
using Bytes = std::vector<uint8_t>;

ModemParams mode(const char *name) {
    ModemParams p;
    if (std::string(name) != "block") p.robust = chorus::robust::find_rate(name);
    return p;
}

std::vector<Bytes> frames(int count) {
    std::mt19937 gen(5);
    std::vector<Bytes> out(static_cast<std::size_t>(count), Bytes(64));
    for (auto &f : out)
        for (auto &b : f) b = static_cast<uint8_t>(gen());
    return out;
}

// Two transmissions of the frames at 8000 Hz, half a second of silence
// before, between and after them.
std::vector<int16_t> transmissions(const ModemParams &p, const std::vector<Bytes> &payloads) {
    chorus::Transmitter tx(chorus::test::plugin(), p, 8000);
    std::vector<int16_t> audio(4000, 0);
    for (int i = 0; i < 2; ++i) {
        tx.transmit(chorus::hdlc::transmission_stream(payloads),
                    [&audio](std::span<const int16_t> s) {
                        audio.insert(audio.end(), s.begin(), s.end());
                    });
        audio.insert(audio.end(), 4000, 0);
    }
    return audio;
}

// The closing reports of every locked reception, heard as chorus receive
// hears: every setting at once, the audio fed in pieces of piece samples
// (0: whole).
std::vector<ReceptionReport> heard(const std::vector<int16_t> &audio, std::size_t piece = 0) {
    std::vector<ReceptionReport> reports;
    chorus::MultiReceiver rx(chorus::test::plugin(),
                             chorus::carried_at(chorus::receive_settings({}, false), 8000), 8000,
                             {nullptr,
                              [&reports](chorus::Receiver::Event e, const ReceptionReport &r) {
                                  if (e == chorus::Receiver::Event::lost) reports.push_back(r);
                              },
                              nullptr});
    const std::span<const int16_t> all(audio);
    const std::size_t step = piece ? piece : all.size();
    for (std::size_t at = 0; at < all.size(); at += step)
        rx.feed(all.subspan(at, std::min(step, all.size() - at)));
    rx.finish();
    return reports;
}

std::vector<int16_t> through(const std::vector<int16_t> &clean, std::optional<double> snr,
                             uint64_t seed) {
    chorus::ChannelOptions p;
    p.snr_db = snr;
    p.seed = seed;
    return chorus::apply_channel(clean, p);
}

// Each mode where it decodes: the slow robust rate down to -5 dB, the fast
// one from 5 dB, the block code from 10 dB.
TEST(SnrMeter, ThreeKilohertzFigureFollowsTheChannel) {
    const struct {
        double snr;
        const char *mode;
    } cases[] = {{-5, "robust-slow"}, {0, "robust-slow"}, {5, "robust"}, {10, "block"},
                 {20, "block"},       {30, "block"},      {40, "block"}};
    for (const auto &c : cases) {
        const int count = std::string(c.mode) == "robust-slow" ? 2 : 6;
        const auto clean = transmissions(mode(c.mode), frames(count));
        for (const uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(c.snr) + " dB, " + c.mode + ", seed " +
                         std::to_string(seed));
            const auto reports = heard(through(clean, c.snr, seed));
            ASSERT_FALSE(reports.empty()) << "no lock";
            for (const ReceptionReport &r : reports) {
                std::printf("channel %+5.1f dB (%s, seed %llu): reported %s dB in 3000 Hz\n", c.snr,
                            c.mode, static_cast<unsigned long long>(seed),
                            r.snr_3k.text(1).c_str());
                ASSERT_EQ(r.snr_3k.kind, chorus::Snr::Kind::measured);
                if (c.snr <= 30)
                    EXPECT_NEAR(r.snr_3k.db, c.snr, 1.0);
                else
                    EXPECT_GT(r.snr_3k.db, 35);
            }
        }
    }
}

// The meter keeps the audio in a ring and takes the band's power in frames
// every half frame: pieces that end anywhere in a frame or across the
// ring's end (10 s) give the same figures as the audio fed whole.
TEST(SnrMeter, FigureDoesNotDependOnHowTheAudioIsCut) {
    const auto audio = through(transmissions(mode("robust"), frames(40)), 6, 1);
    ASSERT_GT(audio.size(), 2 * 80000u) << "the audio should wrap the ring";
    const auto whole = heard(audio);
    ASSERT_FALSE(whole.empty());
    for (const std::size_t piece : {std::size_t{997}, std::size_t{80003}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const auto cut = heard(audio, piece);
        ASSERT_EQ(cut.size(), whole.size());
        for (std::size_t i = 0; i < cut.size(); ++i) {
            EXPECT_EQ(cut[i].snr_3k.kind, whole[i].snr_3k.kind);
            EXPECT_EQ(cut[i].snr_3k.db, whole[i].snr_3k.db);
        }
    }
}

// A reception as long as the longest transmission `chorus send` makes (at
// robust-mid, 1000 bit/s): the noise noted at its lock must still be there
// when it ends, minutes later.
TEST(SnrMeter, LongestSendingGetsItsFigure) {
    const ModemParams p = mode("robust-mid");
    const chorus::ModemSettings s = chorus::ModemSettings::transmitter(p);
    const double seconds = chorus::robust::longest_send_seconds();
    ASSERT_EQ(seconds, p.robust->send_seconds) << "the fixture no longer is the longest";
    const auto symbols = static_cast<std::size_t>(seconds * s.symbol_rate()) - s.overhead_symbols();
    const auto count = static_cast<int>(chorus::robust::capacity(*p.robust, symbols) / 70);
    const auto clean = transmissions(p, frames(count));
    const auto reports = heard(through(clean, 10, 1));
    ASSERT_EQ(reports.size(), 2u);
    for (const ReceptionReport &r : reports) {
        EXPECT_GT(r.lost_at - r.locked_at, seconds - 10);
        ASSERT_EQ(r.snr_3k.kind, chorus::Snr::Kind::measured);
        EXPECT_NEAR(r.snr_3k.db, 10, 1.0);
    }
}

// Drop-outs of the capture (a sound server's underruns, 10 ms of digital
// silence, as a stream's first transmission meets on live paths) in the
// tune phase where the noise is read: the figure stays the channel's, or
// there is none when no stretch of the phase is free of them.
TEST(SnrMeter, CaptureDropOutsInTheTunePhaseAreNotNoise) {
    const struct {
        const char *mode;
        std::vector<std::size_t> dropouts;  // samples from the transmission's start
        bool measured;
    } cases[] = {{"robust-slow", {800, 1300, 2300}, true},
                 {"block", {800}, true},
                 {"block", {800, 1300, 1800}, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ", " + std::to_string(c.dropouts.size()) + " drop-outs");
        auto audio = through(transmissions(mode(c.mode), frames(4)), 30, 1);
        constexpr std::size_t first_start = 4000, dropout = 80;
        for (const std::size_t at : c.dropouts)
            std::fill_n(audio.begin() + static_cast<std::ptrdiff_t>(first_start + at), dropout, 0);
        const auto reports = heard(audio);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].snr_3k.kind == chorus::Snr::Kind::measured, c.measured);
        for (const ReceptionReport &r : reports) {
            if (r.snr_3k.kind == chorus::Snr::Kind::measured) {
                EXPECT_NEAR(r.snr_3k.db, 30, 1.0);
            }
        }
    }
}

// A noiseless loopback: far above any channel's S/N, and none of the
// corrections that the plug-in counts on the fill after the data.
TEST(SnrMeter, CleanLinkShowsNoNoiseAndNoCorrections) {
    for (const char *fectype : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("fectype ") + fectype);
        ModemParams p;
        p.values[ModemParams::fectype] = fectype;
        const auto reports = heard(transmissions(p, frames(12)));
        ASSERT_EQ(reports.size(), 2u);
        for (const ReceptionReport &r : reports) {
            EXPECT_GT(r.snr_3k.rank(), 35);
            EXPECT_GT(r.data_words, 0);
            EXPECT_LE(r.data_words, r.words);
            EXPECT_EQ(r.data_fec_total, 0) << "plug-in's count " << r.fec_total;
            EXPECT_EQ(r.data_fec_per_tone, std::vector<int>(15, 0));
        }
    }
}

}  // namespace
