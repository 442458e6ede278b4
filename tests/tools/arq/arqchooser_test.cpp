// The choice of a file session's settings: from the S/N the call showed,
// and from what each burst lost.
#include "arq/arqchooser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chorus::arq {
namespace {

// Positions in ladder(). Inserting or reordering a rung there means renumbering these, since the
// tests look up the expected names through them.
constexpr uint8_t robust_slow = 0, robust_strong = 1, robust = 4, hamming = 5, uncoded = 6;

// Fills in snr_3k_db alone and leaves snr_db empty, so the choice rests on one figure, with no
// corrections or bad frames beside it.
Heard heard(double snr_db) {
    return Heard{.snr_db = std::nullopt, .snr_3k_db = snr_db, .corrections = 0, .frames_bad = 0};
}

// A burst with nothing good counts as not heard at all: burst(0) is silence, burst(10) is half of
// the default 20 lost.
BurstResult burst(unsigned good, unsigned expected = 20) {
    return {.heard = good > 0, .expected = expected, .good = good};
}

TEST(RungChooser, TheFirstBurstFollowsTheCallsSignalToNoise) {
    struct Case {
        double snr_db;
        uint8_t want;
    };
    // 3 dB and 6 dB both start at rung 4, and 15 dB already starts at the same rung as 30 dB.
    const std::vector<Case> cases = {{-3, robust_slow}, {1.5, robust_strong}, {3, robust},
                                     {6, robust},       {10, hamming},        {15, uncoded},
                                     {30, uncoded}};
    for (const auto &c : cases) {
        RungChooser chooser;
        EXPECT_EQ(ladder()[chooser.first(heard(c.snr_db))].name, ladder()[c.want].name)
            << c.snr_db << " dB";
    }
}

TEST(RungChooser, BurstsSteerTheSetting) {
    struct Case {
        const char *what;
        double snr_db;
        std::vector<std::pair<uint8_t, BurstResult>> bursts;  // at a rung, what arrived
        uint8_t want;
        bool fading;
    };
    const std::vector<Case> cases = {
        {"clean bursts keep the fastest setting",
         20,
         {{uncoded, burst(20)}, {uncoded, burst(20)}},
         uncoded,
         false},
        {"half lost at 20 dB is fading: the robust rate", 20, {{uncoded, burst(10)}}, robust, true},
        {"and stays there through clean bursts",
         20,
         {{uncoded, burst(10)}, {robust, burst(20)}, {robust, burst(20)}, {robust, burst(20)}},
         robust,
         true},
        {"losses near the setting's limit are noise, not fading",
         8.5,
         {{hamming, burst(14)}},
         hamming,
         false},
        {"one robust burst not heard at all changes nothing",
         6,
         {{robust, burst(0)}},
         robust,
         false},
        {"two in a row: fading", 6, {{robust, burst(0)}, {robust, burst(0)}}, robust_strong, true},
        {"a block code's burst not heard where noise would not take it: fading",
         20,
         {{uncoded, burst(0)}},
         robust,
         true},
    };
    for (const auto &c : cases) {
        RungChooser chooser;
        uint8_t next = chooser.first(heard(c.snr_db));
        // The rung comes from the table, not from the chooser's previous answer, and only the
        // answer to the last burst is checked. A burst not heard passes no measurement, as there
        // was no signal to measure.
        for (const auto &[rung, result] : c.bursts)
            next = chooser.after(rung, result,
                                 result.heard ? std::optional(heard(c.snr_db)) : std::nullopt);
        EXPECT_EQ(ladder()[next].name, ladder()[c.want].name) << c.what;
        EXPECT_EQ(chooser.fading(), c.fading) << c.what;
    }
}

TEST(RungChooser, WithoutAnySignalToNoiseItStepsByLossesAlone) {
    RungChooser chooser;
    // A Heard with no values set, as against std::nullopt below, which goes with a burst not
    // heard.
    const Heard unmeasured{};
    EXPECT_EQ(chooser.first(unmeasured), start_rung());
    chooser.after(start_rung(), burst(20), unmeasured);
    // The second clean burst in a row moves one rung up from the start; a burst lost whole then
    // moves back down by one.
    EXPECT_EQ(chooser.after(start_rung(), burst(20), unmeasured), start_rung() + 1);
    EXPECT_EQ(chooser.after(start_rung() + 1, burst(0), std::nullopt), start_rung());
}

TEST(RungChooser, ControlFramesGoFasterOnlyWhereTheyHold) {
    EXPECT_EQ(control_rung_for(std::nullopt, false), control_rung);
    EXPECT_EQ(control_rung_for(0.0, false), control_rung);
    EXPECT_EQ(control_rung_for(6.0, false), robust_strong);
    // With the flag set, 4 dB still keeps control_rung, while 6 dB gives the faster rung whether
    // the flag is set or not.
    EXPECT_EQ(control_rung_for(4.0, true), control_rung);
    EXPECT_EQ(control_rung_for(6.0, true), robust_strong);
}

}  // namespace
}  // namespace chorus::arq
