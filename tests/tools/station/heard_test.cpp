// chorus spectrum marks what chorus receive hears: on a recording of block
// and robust transmissions at several offsets through fading, every
// reception that receive decodes is marked locked, where a plain receiver
// of the default setting (what the waterfall used to listen with) marks
// some of them "tune tones, no lock".
#include "station/heard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio/channel.h"
#include "delivery/fileframes.h"
#include "modem/hdlc.h"
#include "modem/multireceiver.h"
#include "modem/receivesettings.h"
#include "robust/robustframe.h"

namespace {

using chorus::ModemParams;
using Bytes = std::vector<uint8_t>;

constexpr unsigned rate = 8000;

const chorus::Plugin &plugin() {
    static chorus::Plugin p(CHORUS_LIBRARY_PATH);
    return p;
}

ModemParams setting(const char *name) {
    ModemParams p;
    if (name[0] >= '0' && name[0] <= '3')
        p.values[ModemParams::fectype] = name;
    else
        p.robust = chorus::robust::find_rate(name);
    return p;
}

// Transmissions of a few frames each, every one through a channel of its
// own: moderate fading, 15 dB, offsets of -30 to +30 Hz, with noise in the
// second of quiet around it.
std::vector<int16_t> recording() {
    const char *sent[] = {"3", "robust-slow", "robust", "robust-slow", "1", "robust-strong"};
    std::mt19937 gen(9);
    std::vector<int16_t> audio;
    int i = 0;
    for (const char *name : sent) {
        std::vector<Bytes> frames(2, Bytes(64));
        for (auto &f : frames)
            for (auto &b : f) b = static_cast<uint8_t>(gen());
        chorus::Transmitter tx(plugin(), setting(name), rate);
        std::vector<int16_t> one(rate, 0);
        tx.transmit(chorus::hdlc::transmission_stream(frames), [&one](std::span<const int16_t> s) {
            one.insert(one.end(), s.begin(), s.end());
        });
        one.insert(one.end(), rate, 0);
        chorus::ChannelOptions c;
        c.snr_db = 15;
        c.offset_hz = -30 + 12 * i;
        c.fading = chorus::Fading::moderate;
        c.seed = static_cast<uint64_t>(++i);
        const auto heard = chorus::apply_channel(one, c);
        audio.insert(audio.end(), heard.begin(), heard.end());
    }
    return audio;
}

struct Span {
    double from, to;
    bool overlaps(const chorus::HeardReception &h) const { return h.from_s < to && from < h.to_s; }
};

// The receptions chorus receive decodes frames from.
std::vector<Span> decoded_by_receive(const std::vector<int16_t> &audio) {
    std::vector<Span> out;
    chorus::MultiReceiver rx(plugin(), chorus::receive_settings({}, false), rate,
                             {nullptr,
                              [&out](chorus::Receiver::Event e, const chorus::ReceptionReport &r) {
                                  if (e == chorus::Receiver::Event::lost && r.frames_good > 0)
                                      out.push_back({r.found_at, r.lost_at});
                              },
                              nullptr},
                             chorus::fileframes::max_payload);
    rx.feed(audio);
    rx.finish();
    return out;
}

// What the waterfall heard with one plain receiver of the default setting.
std::vector<chorus::HeardReception> heard_by_plain_receiver(const std::vector<int16_t> &audio) {
    std::vector<chorus::HeardReception> out;
    chorus::Receiver rx(
        plugin(), ModemParams{}, rate,
        {nullptr,
         [&out](chorus::Receiver::Event e, const chorus::ReceptionReport &r) {
             if (e == chorus::Receiver::Event::lost || e == chorus::Receiver::Event::timeout)
                 out.push_back({r.found_at, r.lost_at, r.locked, 0, {}});
         },
         nullptr});
    rx.feed(audio);
    rx.finish();
    return out;
}

bool marked_locked(const std::vector<chorus::HeardReception> &marks, const Span &s) {
    return std::any_of(marks.begin(), marks.end(),
                       [&s](const chorus::HeardReception &h) { return h.locked && s.overlaps(h); });
}

TEST(Heard, SpectrumMarksLockedEveryReceptionReceiveDecodes) {
    const auto audio = recording();
    const auto decoded = decoded_by_receive(audio);
    ASSERT_GE(decoded.size(), 5u) << "the channel lost more than the fixture means to";

    chorus::MemorySource source(audio, rate);
    chorus::Spectrum spectrum(rate);
    const chorus::HeardRecording heard =
        chorus::hear(plugin(), chorus::receive_settings({}, false), source, spectrum);
    EXPECT_FALSE(heard.lines.empty());
    for (const Span &s : decoded)
        EXPECT_TRUE(marked_locked(heard.receptions, s))
            << "receive decoded " << s.from << "-" << s.to << " s, spectrum shows no lock";

    const auto plain = heard_by_plain_receiver(audio);
    const auto missed = std::count_if(decoded.begin(), decoded.end(),
                                      [&](const Span &s) { return !marked_locked(plain, s); });
    EXPECT_GT(missed, 0) << "the fixture no longer shows the receivers disagreeing";
}

}  // namespace
