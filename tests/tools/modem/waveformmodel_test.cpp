// The host's model of the waveform against the real plug-in: transmission
// lengths, preferred rates and the preamble search time-out it predicts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modem/plugin.h"
#include "modem/waveform.h"

namespace {

using chorus::ModemParams;
using chorus::ModemSettings;
using chorus::ParamStrings;
using chorus::Plugin;

const Plugin &plugin() {
    static Plugin p(CHORUS_LIBRARY_PATH);
    return p;
}

struct Setting {
    const char *bitrate, *depth, *fectype, *tunelen, *prelen;
    unsigned rate;  // host rate for the transmission
};

ModemParams params_of(const Setting &s) {
    ModemParams p;
    const char *v[] = {s.bitrate, s.depth, s.fectype, s.tunelen, s.prelen};
    for (std::size_t i = 0; i < ModemParams::count; ++i)
        if (v[i]) p.values[i] = v[i];
    return p;
}

// Defaults, each limit reached from both sides, octal and hex notation.
const Setting settings[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, 8000},
    {"1000", "0", "0", "0", "16", 8000},
    {"5000", "16", "1", "64", "64", 16000},
    {"999", "17", "2", "65", "15", 11025},
    {"0x1000", "010", "3", "5", "20", 48000},
    {"3333", "-1", "4", "1", "100", 22050},
};

int read_byte(void *user, unsigned char *buf, int) {
    auto &left = *static_cast<uint64_t *>(user);
    if (left == 0) return 0;
    --left;
    buf[0] = static_cast<unsigned char>(left * 37);
    return 1;
}

TEST(WaveformModel, PredictsTransmissionLengthAndPreferredRate) {
    for (const Setting &s : settings) {
        const ModemParams p = params_of(s);
        const ParamStrings strings(p);
        const ModemSettings tx = ModemSettings::transmitter(p);
        int preferred = 0;
        modstate *m = plugin().api().modconfig(&preferred, strings.ptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(tx.preferred_rate(), static_cast<unsigned>(preferred)) << s.bitrate;
        EXPECT_EQ(chorus::ask_preferred_rate(plugin(), p), static_cast<unsigned>(preferred));
        const unsigned room = tx.hop_buffer(s.rate);
        std::vector<int16_t> hop(room);
        uint64_t left = 0;
        plugin().api().modsetcallbacks(m, read_byte, &left);
        plugin().api().modinit(m, s.rate);
        // Byte counts around whole symbols: none, one, a symbol's worth
        // exactly and one byte either side.
        const uint64_t per = tx.bits_per_symbol();
        for (uint64_t bytes : {uint64_t{0}, uint64_t{1}, per, per * 3 - 1, per * 3, per * 3 + 1}) {
            left = bytes;
            uint64_t calls = 0;
            while (plugin().api().modmodulate(m, hop.data(), room) > 0 && calls < 100000) ++calls;
            EXPECT_EQ(calls, tx.transmission_symbols(bytes))
                << (s.bitrate ? s.bitrate : "default") << " bit/s, " << bytes << " bytes";
        }
        // The plug-in asks for exactly the room the model gives a hop.
        EXPECT_EQ(plugin().api().modmodulate(m, hop.data(), room - 1), 0);
        plugin().api().modkill(m);
    }
}

struct Heard {
    uint64_t tune = 0, timeout = 0;
};

void on_report(void *user, const chorus_report *r) {
    auto &h = *static_cast<Heard *>(user);
    if (r->kind == CHORUS_REPORT_TUNE) h.tune = r->sample;
    if (r->kind == CHORUS_REPORT_TIMEOUT) h.timeout = r->sample;
}

// Tune tones and then nothing: the receiver gives up its preamble search
// when the model says it does.
TEST(WaveformModel, PredictsThePreambleSearchTimeOut) {
    for (unsigned bitrate : {1000u, 2500u, 5000u}) {
        ModemParams p;
        p.values[ModemParams::bitrate] = std::to_string(bitrate);
        const ParamStrings strings(p);
        const ModemSettings rx = ModemSettings::receiver(p);
        const unsigned rate = rx.preferred_rate();
        int preferred = 0;
        modstate *m = plugin().api().modconfig(&preferred, strings.ptr);
        plugin().api().modinit(m, rate);
        std::vector<int16_t> audio, hop(rx.hop_buffer(rate));
        for (unsigned i = 0; i < 32; ++i) {  // the tune phase alone
            const int n =
                plugin().api().modmodulate(m, hop.data(), static_cast<unsigned>(hop.size()));
            audio.insert(audio.end(), hop.begin(), hop.begin() + n);
        }
        plugin().api().modkill(m);
        audio.resize(audio.size() + 2 * rate, 0);

        demodstate *d = plugin().api().demodconfig(&preferred, strings.ptr);
        Heard h;
        plugin().api().demodsetreporter(d, on_report, ~0u, &h);
        int bits = 0;
        plugin().api().demodinit(d, rate, &bits);
        plugin().api().demoddemodulate(d, audio.data(), static_cast<int>(audio.size()));
        plugin().api().demodkill(d);
        ASSERT_GT(h.tune, 0u);
        ASSERT_GT(h.timeout, h.tune);
        // The search ends on the frame after its last, half a symbol later;
        // events are timed to a resampler run.
        const double symbols = static_cast<double>(h.timeout - h.tune) / rate * rx.symbol_rate();
        EXPECT_NEAR(symbols, chorus::waveform::preamble_search_symbols + 0.5, 0.25) << bitrate;
    }
}

}  // namespace
