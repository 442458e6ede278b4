/*
 * Builds the texts of the station page's live events: each builder assembles a JSON object by hand
 * and sse() wraps it as one Server-Sent Event. Text from outside goes through quote(), which adds
 * the surrounding quotes itself, and measured figures go through number(). Together they keep the
 * JSON valid and on a single line, which the event format depends on. The functions keep no state,
 * and times are passed in by the caller.
 */
#include "station/stationjson.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/textformat.h"
#include "session/session.h"

namespace chorus::stationjson {

namespace {

std::string number(double v, int decimals = 2) {
    // JSON has no NaN or infinity, so the reader must expect null in place of a figure.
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
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte such as 0xA9 matches no pattern and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Refuses a sequence cut off by the end of the text, which also keeps the loop below within
    // bounds.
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
        // Packs three bytes into 24 bits, with zeros for those past the end, and reads them back
        // as four 6-bit digits. The shift binds tighter than the mask. A lone 0xFF gives digits 63
        // and 48, then padding: "/w==".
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
            // Only one byte is skipped, so reading picks up again at the next valid character: a,
            // 0xFF, b keeps both letters around one replacement mark.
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

std::string utc(Utc t) {
    using namespace std::chrono;
    // Rounds towards the past, not towards zero, so the milliseconds are never negative: a quarter
    // second before 1970 gives 23:59:59.750 of the day before.
    const auto whole = floor<seconds>(t);
    const std::time_t secs = system_clock::to_time_t(whole);
    // gmtime_r fills this local struct, so threads making timestamps at once do not share a
    // buffer.
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];  // room for any int the format may meet
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(duration_cast<milliseconds>(t - whole).count()));
    return buf;
}

std::string sse(std::string_view event, const std::string &json) {
    std::string out = "event: ";
    out.append(event);
    // The blank line ends the event. json must hold no raw line break, and event is written as it
    // stands.
    out += "\ndata: " + json + "\n\n";
    return out;
}

std::string line(const SpectrumLine &l, double t) {
    std::vector<uint8_t> q(l.size());
    std::transform(l.begin(), l.end(), q.begin(), [](float db) {
        // Half-decibel steps from -120 dB: -60 dB becomes 120, and a reader gets it back as value
        // / 2 - 120. Clamping comes before the cast, since converting a float outside the byte's
        // range is undefined; the -140 dB floor becomes 0 and anything from 7.5 dB up 255.
        return static_cast<uint8_t>(std::clamp((db + 120.0f) * 2.0f, 0.0f, 255.0f));
    });
    return sse("line", "{\"t\":" + number(t) + ",\"db\":\"" + base64(q) + "\"}");
}

std::string grid(const ToneGrid &g, double bin_hz, std::size_t bins, double line_seconds,
                 bool can_send) {
    // The flags come out as 0 and 1, not true and false. The closing bracket is added in the
    // object's text below.
    std::string tune = "[";
    for (std::size_t i = 0; i < g.tune.size(); ++i)
        tune += (i ? "," : "") + std::to_string(g.tune[i]);
    // The bin width has four decimals because its rounding error grows with the bin number:
    // 11.71875 Hz sent as 11.72 would be 0.4 Hz off at bin 341.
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

std::string receiver(Receiver::Event e, const ReceptionReport &r, double now, Utc at) {
    // Any event other than the first three is shown as a timeout.
    const char *state = e == Receiver::Event::found    ? "tune"
                        : e == Receiver::Event::locked ? "locked"
                        : e == Receiver::Event::lost   ? "lost"
                                                       : "timeout";
    double offset = 0;
    // Offsets of 10, 12 and 14 Hz give 12. The empty test avoids dividing by zero; without tune
    // offsets, and on a timeout, the offset sent is 0.
    if (e == Receiver::Event::found && !r.tune_offset_hz.empty()) {
        for (double v : r.tune_offset_hz) offset += v;
        offset /= static_cast<double>(r.tune_offset_hz.size());
    } else if (e == Receiver::Event::locked) {
        offset = r.lock_offset_hz;
    } else if (e == Receiver::Event::lost) {
        offset = r.lost_offset_hz;
    }
    std::string json = std::string("{\"state\":\"") + state + "\",\"t\":" + number(now) +
                       ",\"utc\":\"" + utc(at) + "\"" + ",\"offset\":" + number(offset, 1) +
                       ",\"tune_snr\":" + snr_list(r.tune_snr) + ",\"snr\":" + snr_list(r.snr);
    // The frame counts and the report are sent only when a reception ends, so a reader must treat
    // these fields as optional. The object stays open until the return.
    if (e == Receiver::Event::lost || e == Receiver::Event::timeout)
        json += ",\"good\":" + std::to_string(r.frames_good) +
                ",\"bad\":" + std::to_string(r.frames_bad) +
                ",\"report\":" + quote(describe_reception(r));
    return sse("state", json + "}");
}

std::string file(const std::string &name, uint64_t bytes, bool downloadable, Utc at) {
    return sse("file", "{\"name\":" + quote(name) + ",\"bytes\":" + std::to_string(bytes) +
                           ",\"link\":" + (downloadable ? "true" : "false") + ",\"utc\":\"" +
                           utc(at) + "\"}");
}

std::string packet(bool sent, std::string_view text, std::size_t bytes, Utc at) {
    const bool cut = text.size() > max_packet_text;
    // The cut counts bytes and may split a character; quote() then turns each leftover byte into a
    // replacement mark. The bytes field still carries the length the caller gave, not that of the
    // shortened text.
    const std::string shown = std::string(text.substr(0, max_packet_text)) + (cut ? "..." : "");
    return sse("packet", std::string("{\"dir\":\"") + (sent ? "sent" : "heard") +
                             "\",\"bytes\":" + std::to_string(bytes) + ",\"text\":" + quote(shown) +
                             ",\"utc\":\"" + utc(at) + "\"}");
}

std::string keying(bool on, Utc at) {
    return sse("keying",
               std::string("{\"on\":") + (on ? "true" : "false") + ",\"utc\":\"" + utc(at) + "\"}");
}

std::string queue(const std::string &name, std::string_view status, const std::string &detail,
                  Utc at) {
    return sse("queue", "{\"name\":" + quote(name) + ",\"status\":" + quote(status) +
                            ",\"detail\":" + quote(detail) + ",\"utc\":\"" + utc(at) + "\"}");
}

std::string session(const SessionView &v) {
    std::string files = "[";
    // Without files the list is sent as [], not left out. A size or needed count of 0 goes out as
    // 0, so the reader has to take it as not known.
    for (std::size_t i = 0; i < v.files.size(); ++i) {
        const auto &f = v.files[i];
        files += std::string(i ? "," : "") + "{\"name\":" + quote(f.name) +
                 ",\"bytes\":" + std::to_string(f.bytes) + ",\"state\":" + quote(f.state) +
                 ",\"needed\":" + std::to_string(f.needed) + "}";
    }
    // A negative throughput means there is no figure yet and becomes null, so it can't be mistaken
    // for a measured 0. The view's modem settings are not part of this event.
    return sse("session", "{\"role\":" + quote(v.role) + ",\"peer\":" + quote(v.peer) +
                              ",\"id\":" + std::to_string(v.id) + ",\"state\":" + quote(v.state) +
                              ",\"turn\":" + quote(v.turn) + ",\"setting\":" + quote(v.setting) +
                              ",\"throughput\":" +
                              (v.throughput_bps < 0 ? "null" : number(v.throughput_bps, 0)) +
                              ",\"files\":" + files + "]}");
}

std::string note(std::string_view line, Utc at) {
    // A log line with line breaks in it still makes one event, as quote() escapes them.
    return sse("note", "{\"text\":" + quote(line) + ",\"utc\":\"" + utc(at) + "\"}");
}

}  // namespace chorus::stationjson
