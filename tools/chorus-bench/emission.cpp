/*
 * Measures what a setting puts on the air twice, once as the plug-in alone makes it and once as
 * chorus sends it, and prints the two side by side. emission_table() walks the sample rates and
 * settings, and row() renders both kinds of audio in memory and measures them against one transmit
 * band. Both renderings carry the same frames from stream() with the same silences, so a
 * difference in a row comes from the sending path and not from the data.
 */
#include "emission.h"

#include <cstdio>
#include <vector>

#include "modem/hdlc.h"
#include "modem/modem.h"
#include "modem/transmitfilter.h"
#include "modem/waveform.h"
#include "robust/robustframe.h"
#include "station/emission.h"

namespace chorus::bench {

namespace {

struct Setting {
    const char *name;
    ModemParams params;
};

// The names passed to find_rate() must be ones it knows, because its result is dereferenced
// unchecked.
std::vector<Setting> settings() {
    std::vector<Setting> out;
    out.push_back({"block, fectype 0", ModemParams::block_code(0)});
    out.push_back({"block, fectype 3", ModemParams::block_code(3)});
    for (const char *name : {"robust", "robust-slow"})
        out.push_back({name, ModemParams::robust_mode(*robust::find_rate(name))});
    return out;
}

// Three transmissions of 40 frames, a second of silence around each.
std::vector<uint8_t> stream() {
    // Each frame is 64 copies of one byte. The cast wraps the value, so frame 3 holds 291 + 5 -
    // 256 = 40, and since 97 is odd no two of the 40 frames share a value.
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 40; ++i) frames.emplace_back(64, static_cast<uint8_t>(i * 97 + 5));
    return hdlc::transmission_stream(frames);
}

std::vector<int16_t> as_sent(const Plugin &plugin, const ModemParams &p, unsigned rate) {
    Transmitter tx(plugin, p, rate);
    // One second of audio is `rate` samples. The silence after one transmission is also the
    // silence before the next.
    std::vector<int16_t> audio(rate, 0);
    for (int i = 0; i < 3; ++i) {
        tx.transmit(stream(), [&audio](std::span<const int16_t> s) {
            audio.insert(audio.end(), s.begin(), s.end());
        });
        audio.insert(audio.end(), rate, 0);
    }
    return audio;
}

struct Feed {
    std::vector<uint8_t> bytes;
    std::size_t next = 0;
};

// Hands over a single byte per call, whatever room buf has. A return of 0 means that the
// transmission has no more data.
int feed(void *user, unsigned char *buf, int len) {
    auto *f = static_cast<Feed *>(user);
    if (len < 1 || f->next >= f->bytes.size()) return 0;
    buf[0] = f->bytes[f->next++];
    return 1;
}

// The plug-in's own audio at the rate, as hosts without the filter send it.
std::vector<int16_t> plugin_alone(const Plugin &plugin, const ModemParams &p, unsigned rate) {
    const ModemParams effective = p.effective();
    const ParamStrings strings(effective);
    int preferred = 0;
    modstate *s = plugin.api().modconfig(&preferred, strings.ptr);
    if (!s) throw std::runtime_error("the plug-in could not create a modulator");
    Feed f;
    // The modulator gets the address of f, so f has to stay in place until modkill().
    plugin.api().modsetcallbacks(s, &feed, &f);
    plugin.api().modinit(s, rate);
    std::vector<int16_t> audio(rate, 0);
    std::vector<int16_t> hop(ModemSettings::transmitter(p).hop_buffer(rate));
    for (int i = 0; i < 3; ++i) {
        // Robust settings are encoded here, before the plug-in sees the bytes, while as_sent()
        // gives the Transmitter the plain stream. Setting next back to 0 makes feed() start over
        // on the new bytes.
        f.bytes = p.robust ? robust::encode_transmission(*p.robust, stream()) : stream();
        f.next = 0;
        while (const int n =
                   plugin.api().modmodulate(s, hop.data(), static_cast<unsigned>(hop.size())))
            audio.insert(audio.end(), hop.begin(), hop.begin() + n);
        audio.insert(audio.end(), rate, 0);
    }
    plugin.api().modkill(s);
    return audio;
}

std::string row(const Plugin &plugin, const Setting &s, unsigned rate) {
    const TransmitBand band = transmit_band(ModemSettings::transmitter(s.params));
    const Emission before =
        measure_emission(plugin_alone(plugin, s.params, rate), rate, band.stop_low, band.stop_high);
    const Emission after =
        measure_emission(as_sent(plugin, s.params, rate), rate, band.stop_low, band.stop_high);
    char line[512];
    // The verdict needs both figures at -60 dBc or lower: a worst spur of -63 with -58 for all
    // power outside is missed.
    std::snprintf(line, sizeof line,
                  "| %s | %u Hz | %.0f-%.0f Hz | %.0f-%.0f Hz | %.1f dBc at %.0f Hz | "
                  "%.1f dBc at %.0f Hz | %.1f dBc | %s |\n",
                  s.name, rate, band.stop_low, band.stop_high, after.occupied_low_hz,
                  after.occupied_high_hz, before.worst_spur_dbc, before.worst_spur_hz,
                  after.worst_spur_dbc, after.worst_spur_hz, after.outside_dbc,
                  after.worst_spur_dbc <= -60 && after.outside_dbc <= -60 ? "met" : "missed");
    return line;
}

}  // namespace

std::string emission_table(const Plugin &plugin) {
    std::string out =
        "| setting | sample rate | channel | occupied (99 % of the power) | worst spur outside "
        "the channel, plug-in alone | worst spur outside the channel, as sent | all power "
        "outside the channel, as sent | target -60 dBc |\n"
        "|---|---|---|---|---|---|---|---|\n";
    for (const unsigned rate : {8000u, 44100u, 48000u})
        for (const Setting &s : settings()) out += row(plugin, s, rate);
    return out;
}

}  // namespace chorus::bench
