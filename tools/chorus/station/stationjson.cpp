#include "station/stationjson.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/textformat.h"
#include "session/session.h"

namespace chorus::stationjson {

namespace {

std::string number(double v, int decimals = 2) {
    if (!std::isfinite(v)) return "null";
    return fixed(v, decimals);
}

// A figure for a bar: measured dB, 99 for "no noise", null for no power.
std::string snr_value(const Snr &s) {
    switch (s.kind) {
        case Snr::Kind::measured:
            return number(s.db, 1);
        case Snr::Kind::no_noise:
            return "99";
        case Snr::Kind::no_power:
            break;
    }
    return "null";
}

std::string snr_list(const std::vector<Snr> &v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + snr_value(v[i]);
    return s + "]";
}

std::string number_list(const std::vector<double> &v, int decimals) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + number(v[i], decimals);
    return s + "]";
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    return n;
}

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::span<const uint8_t> in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const uint32_t b = uint32_t{in[i]} << 16 |
                           (i + 1 < in.size() ? uint32_t{in[i + 1]} << 8 : 0) |
                           (i + 2 < in.size() ? uint32_t{in[i + 2]} : 0);
        out += base64_digits[b >> 18 & 63];
        out += base64_digits[b >> 12 & 63];
        out += i + 1 < in.size() ? base64_digits[b >> 6 & 63] : '=';
        out += i + 2 < in.size() ? base64_digits[b & 63] : '=';
    }
    return out;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out + "\"";
}

std::string sse(std::string_view event, const std::string &json) {
    std::string out = "event: ";
    out.append(event);
    out += "\ndata: " + json + "\n\n";
    return out;
}

std::string line(const SpectrumLine &l, double t) {
    std::vector<uint8_t> q(l.size());
    std::transform(l.begin(), l.end(), q.begin(), [](float db) {
        return static_cast<uint8_t>(std::clamp((db + 120.0f) * 2.0f, 0.0f, 255.0f));
    });
    return sse("line", "{\"t\":" + number(t) + ",\"db\":\"" + base64(q) + "\"}");
}

std::string grid(const ToneGrid &g, double bin_hz, std::size_t bins, double line_seconds,
                 bool can_send) {
    std::string tune = "[";
    for (std::size_t i = 0; i < g.tune.size(); ++i)
        tune += (i ? "," : "") + std::to_string(g.tune[i]);
    return sse("grid", "{\"bin_hz\":" + number(bin_hz, 4) + ",\"bins\":" + std::to_string(bins) +
                           ",\"line_seconds\":" + number(line_seconds, 3) +
                           ",\"tones\":" + number_list(g.tone_hz, 1) + ",\"tune\":" + tune +
                           "],\"bottom\":" + number(g.bottom_hz, 1) +
                           ",\"top\":" + number(g.top_hz, 1) +
                           ",\"send\":" + (can_send ? "true" : "false") + "}");
}

std::string level(const AudioLevel &l) {
    return sse("level", "{\"rms\":" + number(l.rms_dbfs, 1) +
                            ",\"peak\":" + number(l.peak_dbfs, 1) +
                            ",\"clipped\":" + std::to_string(l.clipped) + "}");
}

std::string receiver(Receiver::Event e, const ReceptionReport &r, double now) {
    const char *state = e == Receiver::Event::found    ? "tune"
                        : e == Receiver::Event::locked ? "locked"
                        : e == Receiver::Event::lost   ? "lost"
                                                       : "timeout";
    double offset = 0;
    if (e == Receiver::Event::found && !r.tune_offset_hz.empty()) {
        for (double v : r.tune_offset_hz) offset += v;
        offset /= static_cast<double>(r.tune_offset_hz.size());
    } else if (e == Receiver::Event::locked) {
        offset = r.lock_offset_hz;
    } else if (e == Receiver::Event::lost) {
        offset = r.lost_offset_hz;
    }
    std::string json = std::string("{\"state\":\"") + state + "\",\"t\":" + number(now) +
                       ",\"offset\":" + number(offset, 1) +
                       ",\"tune_snr\":" + snr_list(r.tune_snr) + ",\"snr\":" + snr_list(r.snr);
    if (e == Receiver::Event::lost || e == Receiver::Event::timeout)
        json += ",\"good\":" + std::to_string(r.frames_good) +
                ",\"bad\":" + std::to_string(r.frames_bad) +
                ",\"report\":" + quote(describe_reception(r));
    return sse("state", json + "}");
}

std::string file(const std::string &name, uint64_t bytes, bool downloadable) {
    return sse("file", "{\"name\":" + quote(name) + ",\"bytes\":" + std::to_string(bytes) +
                           ",\"link\":" + (downloadable ? "true" : "false") + "}");
}

std::string packet(bool sent, std::span<const uint8_t> payload) {
    // The first bytes, printable ones as they are, others as dots: enough to
    // recognise a packet without handing the page binary.
    std::string preview;
    for (std::size_t i = 0; i < std::min<std::size_t>(payload.size(), 80); ++i)
        preview += payload[i] >= 0x20 && payload[i] < 0x7f ? static_cast<char>(payload[i]) : '.';
    return sse("packet", std::string("{\"dir\":\"") + (sent ? "sent" : "heard") + "\",\"bytes\":" +
                             std::to_string(payload.size()) + ",\"text\":" + quote(preview) + "}");
}

std::string keying(bool on) {
    return sse("keying", std::string("{\"on\":") + (on ? "true" : "false") + "}");
}

std::string queue(const std::string &name, std::string_view status, const std::string &detail) {
    return sse("queue", "{\"name\":" + quote(name) + ",\"status\":" + quote(status) +
                            ",\"detail\":" + quote(detail) + "}");
}

}  // namespace chorus::stationjson
