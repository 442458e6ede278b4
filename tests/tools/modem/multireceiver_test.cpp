// Listening for several settings at once: which settings the options leave
// open, and a receiver that runs them all on the same audio yet delivers
// each frame and reports each carrier once.
#include <gtest/gtest.h>

#include <algorithm>

#include "modem/hdlc.h"
#include "modem/multireceiver.h"
#include "modem/receivesettings.h"
#include "support/randombytes.h"
#include "support/testmodem.h"

namespace {

using chorus::ModemParams;
using chorus::Receiver;
using chorus::ReceptionReport;
using Bytes = std::vector<uint8_t>;

using chorus::test::plugin;

// Items left out of the list keep their defaults, and a null mode leaves robust unset, which is
// the block code. An item listed twice takes its last value, since each entry is a plain
// assignment.
ModemParams params(std::initializer_list<std::pair<ModemParams::Item, const char *>> values,
                   const char *mode = nullptr) {
    ModemParams p;
    for (const auto &[item, v] : values) p.values[item] = v;
    if (mode) p.robust = chorus::robust::find_rate(mode);
    return p;
}

// Keeps the order of the settings, so comparing the result checks the order they come in as well
// as which ones are there.
std::vector<std::string> described(const std::vector<ModemParams> &settings) {
    std::vector<std::string> out;
    for (const auto &s : settings) out.push_back(chorus::describe_setting(s));
    return out;
}

TEST(ReceiveSettings, OptionsNarrowWhatIsListenedFor) {
    using P = ModemParams;
    // The order matters to the comparison: fectype 3 comes first and 0 last, with the robust modes
    // after them.
    const std::vector<std::string> blocks = {"fectype 3 (Reed-Muller(15,5))",
                                             "fectype 2 (BCH(15,7))", "fectype 1 (Hamming(15,11))",
                                             "fectype 0 (none)"};
    // Takes its first list by value, so blocks stays as it is for the other cases.
    auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // The flag mode_given is needed because the block mode looks like no mode at all in
    // ModemParams: "nothing" and "--mode block" both pass {}, yet the first leaves six settings
    // open and the second four. The cases also show that an option can rule out whole modes: depth
    // 4 drops both robust ones, while 1000 bit/s keeps robust-slow but not robust.
    struct Case {
        const char *what;
        ModemParams given;
        bool mode_given;
        std::vector<std::string> want;
    } cases[] = {
        {"nothing", {}, false, with(blocks, {"mode robust", "mode robust-slow"})},
        {"--mode block", {}, true, blocks},
        {"--fectype 1", params({{P::fectype, "1"}}), false, {"fectype 1 (Hamming(15,11))"}},
        {"--mode robust-strong", params({}, "robust-strong"), true, {"mode robust-strong"}},
        {"--depth 4",
         params({{P::depth, "4"}}),
         false,
         {"fectype 3 (Reed-Muller(15,5)), depth 4", "fectype 2 (BCH(15,7)), depth 4",
          "fectype 1 (Hamming(15,11)), depth 4", "fectype 0 (none), depth 4"}},
        {"--bitrate 1000",
         params({{P::bitrate, "1000"}}),
         false,
         {"fectype 3 (Reed-Muller(15,5)), 1000 bit/s", "fectype 2 (BCH(15,7)), 1000 bit/s",
          "fectype 1 (Hamming(15,11)), 1000 bit/s", "fectype 0 (none), 1000 bit/s",
          "mode robust-slow"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(described(chorus::receive_settings(c.given, c.mode_given)), c.want);
    }
    // A 3200 Hz recording carries robust-slow's narrow band only.
    EXPECT_EQ(described(chorus::carried_at(chorus::receive_settings({}, false), 3200)),
              std::vector<std::string>{"mode robust-slow"});
    EXPECT_TRUE(chorus::narrowing_options({}, false).empty());
    // Each option comes back as typed on the command line, with its value; the hint test below
    // passes strings of this form to mismatch_hint.
    EXPECT_EQ(chorus::narrowing_options(params({{P::fectype, "2"}, {P::depth, "4"}}), false),
              (std::vector<std::string>{"--fectype 2", "--depth 4"}));
}

TEST(ReceiveSettings, HintsOnlyAtAStrongSignalThatDecodedNothingWhileNarrowed) {
    // The base case that earns a hint. The two variants copy it and change one thing each, the S/N
    // or the count of good frames, so a hint that fails to disappear points to a single condition.
    ReceptionReport strong;
    strong.locked = true;
    // One value for each of the 15 tones. 24.2 dB appears in the hint as 24, without decimals.
    strong.snr.assign(15, chorus::Snr{chorus::Snr::Kind::measured, 24.2});
    ReceptionReport weak = strong;
    weak.snr.assign(15, chorus::Snr{chorus::Snr::Kind::measured, 6});
    ReceptionReport decoded = strong;
    decoded.frames_good = 3;
    const std::vector<std::string> fectype = {"--fectype 2"};

    EXPECT_EQ(chorus::mismatch_hint(strong, fectype),
              "a strong signal (S/N 24 dB) decoded nothing with --fectype 2; the sender may use "
              "another code: try without --fectype");
    // With two options the wording changes from "another code" to "other settings", and the advice
    // names the options without their values.
    EXPECT_EQ(chorus::mismatch_hint(strong, {"--fectype 2", "--depth 4"}),
              "a strong signal (S/N 24 dB) decoded nothing with --fectype 2 and --depth 4; the "
              "sender may use other settings: try without --fectype and --depth");
    // With no option narrowing the search there is nothing to advise leaving out, however strong
    // the signal.
    EXPECT_FALSE(chorus::mismatch_hint(strong, {}));
    EXPECT_FALSE(chorus::mismatch_hint(weak, fectype));
    EXPECT_FALSE(chorus::mismatch_hint(decoded, fectype));
}

// One transmission of the frames, with silence around it.
std::vector<int16_t> transmission(const ModemParams &tx, const std::vector<Bytes> &frames) {
    return chorus::test::transmissions(tx, frames);
}

// events takes every event in the order it arrives, closing only the reports that come with lost;
// a search that times out would therefore show in events but not in closing.
struct Heard {
    std::vector<Bytes> frames;
    std::vector<Receiver::Event> events;
    std::vector<ReceptionReport> closing;
};

// The callbacks write into h by reference, so h is declared before the receiver and outlives it.
Heard listen(const std::vector<ModemParams> &settings, const std::vector<int16_t> &audio) {
    Heard h;
    chorus::MultiReceiver rx(
        plugin(), settings, 8000,
        {[&h](std::span<const uint8_t> p, double) { h.frames.emplace_back(p.begin(), p.end()); },
         [&h](Receiver::Event e, const ReceptionReport &r) {
             h.events.push_back(e);
             if (e == Receiver::Event::lost) h.closing.push_back(r);
         },
         nullptr});
    rx.feed(audio);
    // Ends the reception before the results are compared, so that a carrier still open at the end
    // of the audio gets its closing report too.
    rx.finish();
    // Checked here for every test that listens: the receiver's own count of good frames must equal
    // the frames delivered, not the sum over its settings. It has to be an EXPECT, as an ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_EQ(rx.frame_counts().good, h.frames.size());
    return h;
}

TEST(MultiReceiver, HearsEachCodeOnceAndNamesIt) {
    const Bytes a = random_bytes(60, 1), b = random_bytes(60, 2);
    // With no options given this is all six settings, so each code sent below is heard by its own
    // receiver and by five that expect something else.
    const auto all = chorus::receive_settings({}, false);
    for (const char *code : {"0", "1", "2", "3"}) {
        SCOPED_TRACE(code);
        const ModemParams tx = params({{ModemParams::fectype, code}});
        const Heard h = listen(all, transmission(tx, {a, b}));
        EXPECT_EQ(h.frames, (std::vector<Bytes>{a, b}));
        // One carrier: found, locked and lost once each, whatever the other
        // settings made of it.
        EXPECT_EQ(h.events,
                  (std::vector<Receiver::Event>{Receiver::Event::found, Receiver::Event::locked,
                                                Receiver::Event::lost}));
        // Stops the test here if the count is off, since the next lines index closing[0].
        ASSERT_EQ(h.closing.size(), 1u);
        EXPECT_EQ(h.closing[0].frames_good, 2u);
        EXPECT_EQ(h.closing[0].setting, chorus::describe_setting(tx));
    }
}

TEST(MultiReceiver, TwoSettingsDecodingTheSameFramesDeliverThemOnce) {
    const Bytes a = random_bytes(40, 3), b = random_bytes(40, 4);
    // Listing the same setting twice makes both receivers able to decode everything: three frames
    // sent can be decoded six times, and three must come out. Dropping repeats by content alone
    // would be wrong too, as it would lose the second a and give {a, b}.
    const ModemParams hamming = params({{ModemParams::fectype, "1"}});
    // A frame the sender repeats is delivered as often as it was sent.
    const Heard h = listen({hamming, hamming}, transmission(hamming, {a, b, a}));
    EXPECT_EQ(h.frames, (std::vector<Bytes>{a, b, a}));
    ASSERT_EQ(h.closing.size(), 1u);
    EXPECT_EQ(h.closing[0].setting, chorus::describe_setting(hamming));
}

// A block-code frame ends the robust receivers' search of that
// transmission, and of that one only: a robust transmission right after it
// is still decoded.
TEST(MultiReceiver, RobustTransmissionAfterABlockCodeOneIsHeard) {
    const Bytes a = random_bytes(60, 6), b = random_bytes(60, 7), c = random_bytes(40, 8);
    auto audio = transmission(params({{ModemParams::fectype, "3"}}), {a, b});
    const auto robust = transmission(params({}, "robust"), {c});
    audio.insert(audio.end(), robust.begin(), robust.end());
    const Heard h = listen(chorus::receive_settings({}, false), audio);
    EXPECT_EQ(h.frames, (std::vector<Bytes>{a, b, c}));
    ASSERT_EQ(h.closing.size(), 2u);
    EXPECT_EQ(h.closing[0].setting, "fectype 3 (Reed-Muller(15,5))");
    EXPECT_EQ(h.closing[1].setting, "mode robust");
}

// Two transmissions of the frames half a second apart whose symbols after
// the last frame are replaced by data symbols from shift samples further
// back: the plug-in's fill there is random, and this is a fill that is not.
std::vector<int16_t> with_fill_from_data(const ModemParams &tx, const std::vector<Bytes> &frames,
                                         std::size_t shift) {
    const auto one = transmission(tx, frames);
    const Heard alone = listen(chorus::receive_settings({}, false), one);
    if (alone.closing.size() != 1) return {};
    const std::size_t gap = 4000, sent = one.size() - 3 * gap;
    const auto data = static_cast<std::size_t>(alone.closing[0].data_end_at * 8000) - gap;
    const auto at = [&one](std::size_t i) { return one.begin() + static_cast<std::ptrdiff_t>(i); };
    std::vector<int16_t> audio(gap, 0);
    for (int i = 0; i < 2; ++i) {
        audio.insert(audio.end(), at(gap), at(gap + data));
        const std::size_t fill = sent - data;
        audio.insert(audio.end(), at(gap + data - fill - shift), at(gap + data - shift));
        audio.insert(audio.end(), gap, 0);
    }
    audio.insert(audio.end(), gap, 0);
    return audio;
}

// Tune tones read in the fill at a transmission's end begin a robust-slow
// search that outlasts the gap to the next transmission. A search begun
// after the lock is not on that carrier: each transmission keeps its own
// closing report, and the stray search is no news. (Fills that started
// such a search, found among the payloads.)
TEST(MultiReceiver, SearchBegunInTheFillDoesNotMergeTwoTransmissions) {
    const ModemParams tx = params({{ModemParams::fectype, "3"}});
    const struct {
        unsigned frames;
        unsigned seed;
        std::size_t shift;
    } cases[] = {{1, 5, 800}, {2, 16, 800}, {3, 8, 0}};
    using E = Receiver::Event;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, seed " + std::to_string(c.seed));
        std::vector<Bytes> frames;
        for (unsigned i = 0; i < c.frames; ++i) frames.push_back(random_bytes(60, c.seed * 10 + i));
        const Heard h =
            listen(chorus::receive_settings({}, false), with_fill_from_data(tx, frames, c.shift));
        EXPECT_EQ(h.frames.size(), 2 * frames.size());
        EXPECT_EQ(h.events,
                  (std::vector<E>{E::found, E::locked, E::lost, E::found, E::locked, E::lost}));
        ASSERT_EQ(h.closing.size(), 2u);
        for (const ReceptionReport &r : h.closing) {
            EXPECT_EQ(r.frames_good, frames.size());
            EXPECT_EQ(r.setting, chorus::describe_setting(tx));
        }
    }
}

// The stray search of that kind goes on into a robust-slow transmission that
// follows at once, and locks on it: that transmission's find is told before
// its lock, and it has its own closing report.
TEST(MultiReceiver, SearchBegunInTheFillLocksOnTheNextTransmission) {
    const Bytes a = random_bytes(60, 50), b = random_bytes(40, 51);
    auto audio = with_fill_from_data(params({{ModemParams::fectype, "3"}}), {a}, 800);
    // The first transmission and nothing after it.
    audio.resize(audio.size() / 2);
    while (!audio.empty() && audio.back() == 0) audio.pop_back();
    chorus::Transmitter(plugin(), params({}, "robust-slow"), 8000)
        .transmit(chorus::hdlc::transmission_stream(std::vector<Bytes>{b}),
                  [&audio](std::span<const int16_t> s) {
                      audio.insert(audio.end(), s.begin(), s.end());
                  });
    audio.insert(audio.end(), 8000, 0);
    const Heard h = listen(chorus::receive_settings({}, false), audio);
    EXPECT_EQ(h.frames, (std::vector<Bytes>{a, b}));
    using E = Receiver::Event;
    EXPECT_EQ(h.events,
              (std::vector<E>{E::found, E::locked, E::lost, E::found, E::locked, E::lost}));
    ASSERT_EQ(h.closing.size(), 2u);
    EXPECT_EQ(h.closing[0].setting, "fectype 3 (Reed-Muller(15,5))");
    EXPECT_EQ(h.closing[1].setting, "mode robust-slow");
}

TEST(MultiReceiver, NamesNoSettingWhereNothingDecoded) {
    // The counterpart to the mismatch below: robust is among the settings listened for, so the
    // report names it.
    const Heard h = listen(chorus::receive_settings({}, false),
                           transmission(params({}, "robust"), {random_bytes(40, 5)}));
    ASSERT_EQ(h.closing.size(), 1u);
    EXPECT_EQ(h.closing[0].setting, "mode robust");
    // Sent with fectype 1 but listened for with fectype 2 only. The carrier is still found and
    // gets its one closing report, but no frame comes out, so the setting stays empty instead of
    // naming the one that was tried.
    const Heard none =
        listen({params({{ModemParams::fectype, "2"}})},
               transmission(params({{ModemParams::fectype, "1"}}), {random_bytes(40, 5)}));
    ASSERT_EQ(none.closing.size(), 1u);
    EXPECT_TRUE(none.frames.empty());
    EXPECT_TRUE(none.closing[0].setting.empty());
}

}  // namespace
