// What chorus writes and plays, measured: at the rates sound cards use and
// in every setting, nothing outside the channel comes within 60 dB of the
// signal, and every receiver setting still hears it as before.
#include "station/emission.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "modem/multireceiver.h"
#include "modem/receivesettings.h"
#include "modem/transmitfilter.h"
#include "robust/robustframe.h"
#include "session/keyedtransmission.h"
#include "session/session.h"

namespace {

using chorus::ModemParams;

// A function-local static loads the library on the first call and shares that one instance among
// all transmitters and receivers here.
const chorus::Plugin &plugin() {
    static chorus::Plugin p(CHORUS_LIBRARY_PATH);
    return p;
}

ModemParams block_code(const char *fectype) {
    ModemParams p;
    p.values[ModemParams::fectype] = fectype;
    return p;
}

ModemParams robust(const char *name) {
    ModemParams p;
    p.robust = chorus::robust::find_rate(name);
    return p;
}

struct Written {
    std::vector<int16_t> audio;
    uint64_t frames = 0;  // the manifest in each transmission, and the rest once
};

// A few transmissions of a few frames, as chorus send writes them.
Written written(const ModemParams &p, unsigned rate) {
    chorus::Transmitter tx(plugin(), p, rate);
    std::vector<chorus::fileframes::Bytes> frames;
    // Each frame repeats one byte value of its own: 1, 38, 75, 112, 149, 186. The first stands in
    // the manifest's place, which is enough because only frames are counted, not files rebuilt.
    for (int i = 0; i < 6; ++i) frames.emplace_back(48, static_cast<uint8_t>(i * 37 + 1));
    const auto plan = chorus::plan_send(frames[0], {frames.begin() + 1, frames.end()},
                                        tx.settings(), p.robust ? 10.0 : 3.0);
    chorus::MemorySink sink(rate);
    chorus::modulate(tx, plan, sink, {.lead_seconds = 0.5, .gap_seconds = 0.5});
    chorus::write_silence(sink, rate);
    // With the five other frames spread over two transmissions, for example, this gives 2 + 5 = 7.
    return {sink.samples(), plan.transmissions.size() + plan.frames.size()};
}

// Counts the good frames over all receiver settings that can be carried at this rate. The count is
// read after finish, when no audio is left to process.
uint64_t frames_heard(const std::vector<int16_t> &audio, unsigned rate) {
    chorus::MultiReceiver rx(plugin(),
                             chorus::carried_at(chorus::receive_settings({}, false), rate), rate,
                             {nullptr, nullptr, nullptr});
    rx.feed(audio);
    rx.finish();
    return rx.frame_counts().good;
}

TEST(Emission, NothingOutsideTheChannelWithin60DbAndEverySettingHeard) {
    const struct {
        const char *name;
        ModemParams params;
    } settings[] = {
        {"fectype 0", block_code("0")},        {"fectype 1", block_code("1")},
        {"fectype 2", block_code("2")},        {"fectype 3", block_code("3")},
        {"robust", robust("robust")},          {"robust-strong", robust("robust-strong")},
        {"robust-slow", robust("robust-slow")}};
    // 48000 is six times 8000, while 44100 is no whole multiple of it, so both kinds of rate ratio
    // are covered.
    for (const unsigned rate : {8000u, 44100u, 48000u})
        for (const auto &s : settings) {
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(rate) + " Hz");
            const auto [audio, frames] = written(s.params, rate);
            // The band follows from the setting under test: its stop edges tell the measurement
            // where outside begins, its pass edges bound the occupied width checked below.
            const auto band = chorus::transmit_band(chorus::ModemSettings::transmitter(s.params));
            const chorus::Emission e =
                chorus::measure_emission(audio, rate, band.stop_low, band.stop_high);
            std::printf(
                "%-13s %5u Hz: occupied %4.0f-%4.0f Hz, worst spur %6.1f dBc at %5.0f "
                "Hz, outside %6.1f dBc\n",
                s.name, rate, e.occupied_low_hz, e.occupied_high_hz, e.worst_spur_dbc,
                e.worst_spur_hz, e.outside_dbc);
            EXPECT_LT(e.worst_spur_dbc, -60);
            EXPECT_LT(e.outside_dbc, -60);
            // The lower edge may lie up to 100 Hz below the pass band; the upper edge gets no such
            // slack.
            EXPECT_GE(e.occupied_low_hz, band.pass_low - 100);
            EXPECT_LE(e.occupied_high_hz, band.pass_high);
            // Equality fails for a lost frame and also for one counted twice, so a frame that
            // several receiver settings hear must count once.
            EXPECT_EQ(frames_heard(audio, rate), frames) << "not every frame heard";
        }
}

// The measure itself: a tone in the channel and one outside it at a known
// level below, wherever they fall against the bins.
TEST(Emission, ReadsASpurAtItsLevel) {
    const unsigned rate = 8000;
    std::vector<int16_t> audio(rate * 4);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The amplitudes are 10000 and 10, a ratio of 0.001, and 20 * log10(0.001) = -60 dB. The
        // sum peaks below 10010, well inside 16 bits, so clipping adds no spurs of its own.
        audio[i] =
            static_cast<int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * 1001.3 * t) +
                                             10 * std::sin(2 * std::numbers::pi * 3250.7 * t)));
    }
    const chorus::Emission e = chorus::measure_emission(audio, rate, 300, 2700);
    // With a single tone outside 300-2700 Hz, the worst spur and the outside total must both read
    // the same -60 dB; the spur's own level gets the wider tolerance.
    EXPECT_NEAR(e.worst_spur_dbc, -60, 1.5);
    EXPECT_NEAR(e.worst_spur_hz, 3250.7, chorus::emission_resolution_hz);
    EXPECT_NEAR(e.outside_dbc, -60, 0.5);
    // The weak tone holds about a millionth of the power, too little to widen the occupied band,
    // so both edges stay at the strong tone.
    EXPECT_NEAR(e.occupied_low_hz, 1001, 10);
    EXPECT_NEAR(e.occupied_high_hz, 1001, 10);
    // 100 samples last only 12.5 ms at 8000 Hz, too short to measure, and this must throw instead
    // of returning figures.
    EXPECT_THROW(chorus::measure_emission(std::vector<int16_t>(100), rate, 300, 2700),
                 std::invalid_argument);
    // The upper edge of 4100 Hz lies above half the sample rate, 4000 Hz.
    EXPECT_THROW(chorus::measure_emission(audio, rate, 300, 4100), std::invalid_argument);
}

}  // namespace
