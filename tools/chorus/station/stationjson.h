// The station page's messages: Server-Sent Events carrying JSON, built by
// hand (a few flat records). Everything that came over the air (file names,
// packet contents, call signs) is escaped here and shown as text by the
// page, never as markup. Events carry the station's time in UTC ("utc"),
// so that a viewer who opens the page later sees when things happened.
#ifndef CHORUS_TOOLS_STATIONJSON_H
#define CHORUS_TOOLS_STATIONJSON_H

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "audio/audiolevel.h"
#include "modem/modem.h"
#include "session/stationobserver.h"
#include "station/spectrum.h"

namespace chorus::stationjson {

// A JSON string literal, quotes included; bytes that are not valid UTF-8
// become U+FFFD so that the page's parser never fails on a hostile name.
std::string quote(std::string_view s);

// "event: NAME\ndata: JSON\n\n".
std::string sse(std::string_view event, const std::string &json);

using Utc = std::chrono::system_clock::time_point;
// "2024-05-01T17:25:56.123Z".
std::string utc(Utc t);

// The longest packet text sent: a monitor line of a long binary frame
// runs to kilobytes and nobody reads it on a page.
inline constexpr std::size_t max_packet_text = 400;

// Levels as bytes, half a dB each from -120 dBFS, in base64.
std::string line(const SpectrumLine &l, double t);
std::string grid(const ToneGrid &g, double bin_hz, std::size_t bins, double line_seconds,
                 bool can_send);
std::string level(const AudioLevel &l);
std::string receiver(Receiver::Event e, const ReceptionReport &r, double now, Utc at);
std::string file(const std::string &name, uint64_t bytes, bool downloadable, Utc at);
std::string packet(bool sent, std::string_view text, std::size_t bytes, Utc at);
std::string keying(bool on, Utc at);
std::string queue(const std::string &name, std::string_view status, const std::string &detail,
                  Utc at);
std::string session(const SessionView &v);
std::string note(std::string_view line, Utc at);

}  // namespace chorus::stationjson

#endif
