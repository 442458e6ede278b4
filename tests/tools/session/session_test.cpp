// The send plan: a file's frames spread over transmissions that the
// plug-in sends within the length asked for, each a stream a receiver
// decodes on its own, and a clear error with a length that works when
// not even one frame fits.
#include <gtest/gtest.h>

#include "support/randombytes.h"
#include "support/testmodem.h"

#include <string>
#include <vector>

#include "base/error.h"
#include "delivery/fileframes.h"
#include "modem/hdlc.h"
#include "session/session.h"

namespace {

namespace ff = chorus::fileframes;
using Bytes = std::vector<uint8_t>;
using chorus::ModemParams;
using chorus::ModemSettings;

struct Setting {
    const char *name;
    ModemParams params;
};

std::vector<Setting> settings() {
    std::vector<Setting> out;
    out.push_back({"0", ModemParams::block_code(0)});
    out.push_back({"3", ModemParams::block_code(3)});
    for (const char *mode : {"robust", "robust-slow"})
        out.push_back({mode, ModemParams::robust_mode(*chorus::robust::find_rate(mode))});
    return out;
}

// The frames a receiver gets from one transmission's stream.
std::vector<Bytes> decoded(const std::vector<uint8_t> &stream) {
    std::vector<Bytes> frames;
    chorus::hdlc::Decoder decoder(ff::max_payload);
    decoder.feed(
        stream, [&frames](std::span<const uint8_t> f) { frames.emplace_back(f.begin(), f.end()); });
    return frames;
}

TEST(SendPlan, LongFilesSplitIntoBoundedTransmissions) {
    chorus::ModemSettings tx;  // 2500 bit/s, depth 8
    tx.tunelen = 32;
    tx.prelen = 32;
    for (int fectype : {0, 3}) {
        tx.fectype = fectype;
        const Bytes content = random_bytes(9000, 3);
        const auto out = ff::make_frames(content, "big", 256);
        const auto plan = chorus::plan_send(out.manifest_frame, out.frames(), tx, 10.0);
        EXPECT_GT(plan.transmissions.size(), 1u);
        uint32_t next = 0;
        for (std::size_t i = 0; i < plan.transmissions.size(); ++i) {
            const auto bits = plan.transmissions[i].size() * 8;
            const double seconds =
                (tx.overhead_symbols() + static_cast<double>(bits) / tx.bits_per_symbol()) /
                tx.symbol_rate();
            EXPECT_LE(seconds, 10.0 + 0.1) << "transmission " << i;
            EXPECT_EQ(plan.frame_ranges[i].first, next);  // every frame once, in order
            next += plan.frame_ranges[i].second;
        }
        EXPECT_EQ(next, out.frames().size());
    }
    // Too short for even one frame: a clear error, not an empty plan.
    const auto small = ff::make_frames(Bytes(100), "x", 256);
    EXPECT_THROW(chorus::plan_send(small.manifest_frame, small.frames(), tx, 2.0), chorus::Error);
}

// What the plug-in makes of the plan, robust mode included: each
// transmission carries the manifest and its own frames, in order, and
// lasts no longer than asked; the plan's air time is the audio's, or one
// symbol short of it per transmission.
TEST(SendPlan, TransmissionsAsThePlugInSendsThem) {
    constexpr double max_seconds = 10;
    for (const Setting &s : settings()) {
        const ModemSettings tx = ModemSettings::transmitter(s.params);
        const Bytes content = random_bytes(tx.robust ? 2000 : 6000, 4);
        const auto out = ff::make_frames(content, "f", 128);
        const auto plan = chorus::plan_send(out.manifest_frame, out.frames(), tx, max_seconds);
        ASSERT_GT(plan.transmissions.size(), 1u) << s.name;
        chorus::Transmitter transmitter(chorus::test::plugin(), s.params);
        double audio_seconds = 0;
        for (std::size_t i = 0; i < plan.transmissions.size(); ++i) {
            const auto [first, count] = plan.frame_ranges[i];
            std::vector<Bytes> want{out.manifest_frame};
            want.insert(want.end(), plan.frames.begin() + first,
                        plan.frames.begin() + first + count);
            EXPECT_EQ(decoded(plan.transmissions[i]), want) << s.name << ", transmission " << i;
            const uint64_t samples =
                transmitter.transmit(plan.transmissions[i], [](std::span<const int16_t>) {});
            const double seconds = static_cast<double>(samples) / transmitter.rate();
            EXPECT_LE(seconds, max_seconds) << s.name << ", transmission " << i;
            audio_seconds += seconds;
        }
        // The plan leaves out a last data symbol that carries none of the
        // stream's bits, which the plug-in may send; audio ends on a whole
        // sample.
        const auto n = static_cast<double>(plan.transmissions.size());
        const double symbol = 1 / tx.symbol_rate(), sample = 1.0 / transmitter.rate();
        EXPECT_LE(plan.seconds, audio_seconds + n * sample) << s.name;
        EXPECT_GE(plan.seconds, audio_seconds - n * (symbol + sample)) << s.name;
    }
}

// The length the error names is one that holds the frame; a tenth of a
// second less is not.
TEST(SendPlan, TooShortATransmissionNamesALengthThatWorks) {
    for (const Setting &s : settings()) {
        const ModemSettings tx = ModemSettings::transmitter(s.params);
        const auto out = ff::make_frames(random_bytes(1000, 5), "f", 256);
        std::string message;
        try {
            chorus::plan_send(out.manifest_frame, out.frames(), tx, 1.0);
        } catch (const chorus::Error &e) {
            message = e.what();
        }
        const std::string lead = "allow at least ";
        const auto at = message.find(lead);
        ASSERT_NE(at, std::string::npos) << s.name << ": " << message;
        const double enough = std::stod(message.substr(at + lead.size()));
        EXPECT_NO_THROW(chorus::plan_send(out.manifest_frame, out.frames(), tx, enough)) << s.name;
        EXPECT_THROW(chorus::plan_send(out.manifest_frame, out.frames(), tx, enough - 0.1),
                     chorus::Error)
            << s.name;
    }
}

}  // namespace
