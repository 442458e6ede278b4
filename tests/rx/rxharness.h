// Drives a modulator and a demodulator through the exported interface and
// records everything the receiver tells its host, in order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "chorus.h"

namespace rxtest {

// Configuration of one link; null strings take the defaults.
struct linkcfg {
    const char *bitrate = nullptr;
    const char *depth = nullptr;
    const char *fectype = nullptr;
    unsigned samprate = 8000;
    const char *rxtunelen = nullptr;  // receiver's tune requirement, "0" = none
    double rxhold = 0;                // receiver's carrier hold in seconds, 0 = its own
};

struct source {
    const std::vector<uint8_t> *data;
    size_t next = 0;
};

inline int readbyte(void *user, unsigned char *buf, int) {
    auto *src = static_cast<source *>(user);
    if (src->next >= src->data->size()) return 0;
    buf[0] = (*src->data)[src->next++];
    return 1;
}

// One complete transmission of data, as host samples.
inline std::vector<int16_t> transmit(const linkcfg &cfg, const std::vector<uint8_t> &data) {
    const char *params[5] = {cfg.bitrate, cfg.depth, cfg.fectype, nullptr, nullptr};
    int preferred = 0;
    modstate *m = modconfig(&preferred, params);
    source src{&data};
    modsetcallbacks(m, readbyte, &src);
    modinit(m, cfg.samprate);
    std::vector<int16_t> audio;
    std::vector<int16_t> hop(20000);
    for (int calls = 0; calls < 100000; ++calls) {
        const int n = modmodulate(m, hop.data(), static_cast<unsigned>(hop.size()));
        if (n <= 0) break;
        audio.insert(audio.end(), hop.begin(), hop.begin() + n);
    }
    modkill(m);
    return audio;
}

// Everything the receiver reported, each kind on its own and all of it in
// one ordered list.
struct reception {
    // A typed report and the host samples fed before and after the
    // demoddemodulate call that raised it.
    struct delivered {
        chorus_report report;
        uint64_t fedbefore;
        uint64_t fedafter;
    };
    std::vector<int> states;
    std::vector<uint8_t> bytes;
    std::vector<std::string> lines;
    std::vector<std::string> events;
    std::vector<delivered> reports;
    uint64_t fedbefore = 0, fedafter = 0;

    // The reports of one kind.
    std::vector<chorus_report> ofkind(int kind) const {
        std::vector<chorus_report> out;
        for (const auto &d : reports)
            if (d.report.kind == kind) out.push_back(d.report);
        return out;
    }

    // The first log line that starts with prefix, or "".
    std::string line(const std::string &prefix) const {
        for (const auto &l : lines)
            if (l.rfind(prefix, 0) == 0) return l;
        return "";
    }
};

inline int onstate(void *user, int state) {
    auto *r = static_cast<reception *>(user);
    r->states.push_back(state);
    r->events.push_back("state " + std::to_string(state));
    return 0;
}

inline int onbyte(void *user, const unsigned char *buf, int count) {
    auto *r = static_cast<reception *>(user);
    for (int i = 0; i < count; ++i) {
        r->bytes.push_back(buf[i]);
        r->events.push_back("byte " + std::to_string(buf[i]));
    }
    return 0;
}

inline void online(void *user, int level, const char *text) {
    auto *r = static_cast<reception *>(user);
    r->lines.emplace_back(text);
    r->events.push_back("log " + std::to_string(level) + " " + text);
}

inline void onreport(void *user, const chorus_report *report) {
    auto *r = static_cast<reception *>(user);
    r->reports.push_back({*report, r->fedbefore, r->fedafter});
    r->events.push_back("report " + std::to_string(report->kind));
}

// Every kind of typed report.
constexpr unsigned allreports =
    CHORUS_REPORT_BIT(CHORUS_REPORT_TUNE) | CHORUS_REPORT_BIT(CHORUS_REPORT_LOCK) |
    CHORUS_REPORT_BIT(CHORUS_REPORT_LOST) | CHORUS_REPORT_BIT(CHORUS_REPORT_TIMEOUT) |
    CHORUS_REPORT_BIT(CHORUS_REPORT_SYMBOL) | CHORUS_REPORT_BIT(CHORUS_REPORT_TONES);

// Feeds audio to a new demodulator in blocks of blocksize samples; the
// reports of the kinds in reportmask are recorded too.
inline reception receive(const linkcfg &cfg, const std::vector<int16_t> &audio,
                         size_t blocksize = 4096, unsigned reportmask = 0) {
    const char *params[5] = {cfg.bitrate, cfg.depth, cfg.fectype, cfg.rxtunelen, nullptr};
    reception r;
    int preferred = 0, bitrate = 0;
    demodstate *d = demodconfig(&preferred, params);
    demodsetcallbacks(d, onstate, onbyte, &r);
    if (reportmask) demodsetreporter(d, onreport, reportmask, &r);
    if (cfg.rxhold != 0) demodsetcarrierhold(d, cfg.rxhold);
    setlogger(online, &r);
    demodinit(d, cfg.samprate, &bitrate);
    for (size_t at = 0; at < audio.size(); at += blocksize) {
        const size_t n = std::min(blocksize, audio.size() - at);
        r.fedbefore = at;
        r.fedafter = at + n;
        demoddemodulate(d, audio.data() + at, static_cast<int>(n));
    }
    setlogger(nullptr, nullptr);
    demodkill(d);
    return r;
}

// The diagnostic lines a typed report stands beside, rebuilt from its
// figures in the formats of the plug-in's lines.
inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

inline std::vector<std::string> linesof(const chorus_report &r) {
    const auto figure = [](const chorus_snr &s, const char *measured, const char *nonoise,
                           const char *nopower) {
        if (s.kind == CHORUS_SNR_NO_NOISE) return std::string(nonoise);
        if (s.kind == CHORUS_SNR_NO_POWER) return std::string(nopower);
        return format(measured, double{s.db});
    };
    switch (r.kind) {
        case CHORUS_REPORT_TUNE: {
            std::string line = "Tune tones: ";
            for (int i = 0; i < CHORUS_TUNE_TONES; ++i)
                line += format("%+.1fHz/%sdB  ", double{r.u.tune.offset_hz[i]},
                               figure(r.u.tune.snr[i], "%.1f", ">99.9", "--.-").c_str());
            return {line + "\n"};
        }
        case CHORUS_REPORT_LOCK:
            return {
                format("Sync: %d (%s-symbol)\n", r.u.lock.sync, r.u.lock.halfsym ? "at" : "inter"),
                format("Preamble at: %+.2fHz\n", double{r.u.lock.offset_hz})};
        case CHORUS_REPORT_LOST: {
            std::string fec = "FEC errors: ", snr = "S/N ratio:  ";
            for (int t = 0; t < CHORUS_TONES; ++t) {
                fec += format("%02d ", r.u.lost.fec_per_tone[t]);
                snr += figure(r.u.lost.snr[t], "%2.0f ", ">99 ", "?? ");
            }
            return {format("Carrier lost at: %+.2fHz\n", double{r.u.lost.offset_hz}),
                    fec + format(": %03d / %03d\n", r.u.lost.fec_total, r.u.lost.words),
                    snr + " dB\n"};
        }
        default:
            return {};
    }
}

inline std::vector<uint8_t> payload(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(n);
    for (auto &b : data) b = static_cast<uint8_t>(gen());
    return data;
}

inline std::vector<int> tobits(const std::vector<uint8_t> &bytes) {
    std::vector<int> bits;
    for (uint8_t b : bytes)
        for (int i = 0; i < 8; ++i) bits.push_back((b >> i) & 1);
    return bits;
}

// The receiver starts its bytes at the first 1 bit it decodes, so its bytes
// are the sent bit stream regrouped at another offset. On a clean link that
// first 1 bit is the data's own and is dropped: every sent bit after it must
// appear, in order and contiguous, in the received bit stream.
inline bool carries(const std::vector<uint8_t> &received, const std::vector<uint8_t> &sent) {
    const std::vector<int> tx = tobits(sent), rx = tobits(received);
    const auto first = std::find(tx.begin(), tx.end(), 1);
    if (first == tx.end()) return true;
    return std::search(rx.begin(), rx.end(), first + 1, tx.end()) != rx.end();
}

inline void appendsilence(std::vector<int16_t> &audio, double seconds, unsigned samprate) {
    audio.insert(audio.end(), static_cast<size_t>(seconds * samprate), int16_t{0});
}

inline int16_t clip(double v) {
    return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// White Gaussian noise of the given standard deviation, fixed seed.
inline void addnoise(std::vector<int16_t> &audio, double sigma, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (auto &s : audio) s = clip(s + noise(gen));
}

// Moves every frequency of real audio up by hz: the analytic signal, built
// with a windowed FIR Hilbert transformer (255 taps, of which the even ones
// are zero; accurate well inside 200..3800 Hz at 8000 Hz), times
// exp(j 2 pi hz t), real part.
inline std::vector<int16_t> shift(const std::vector<int16_t> &audio, double hz, unsigned samprate) {
    constexpr int half = 127;
    const double pi = 3.141592653589793;
    std::vector<double> h(2 * half + 1, 0.0);
    for (int k = -half; k <= half; ++k) {
        if (k % 2 == 0) continue;
        const double w = 0.54 + 0.46 * std::cos(pi * k / (half + 1));
        h[static_cast<size_t>(k + half)] = 2.0 / (pi * k) * w;
    }
    const auto at = [&](long i) {
        return i >= 0 && i < static_cast<long>(audio.size()) ? double(audio[static_cast<size_t>(i)])
                                                             : 0.0;
    };
    std::vector<int16_t> out(audio.size());
    for (long n = 0; n < static_cast<long>(audio.size()); ++n) {
        double q = 0.0;
        for (int k = -half; k <= half; k += 2) q += h[static_cast<size_t>(k + half)] * at(n - k);
        const double phi = 2.0 * pi * hz * static_cast<double>(n) / samprate;
        out[static_cast<size_t>(n)] = clip(at(n) * std::cos(phi) - q * std::sin(phi));
    }
    return out;
}

}  // namespace rxtest
