// The station page's messages: Server-Sent Events carrying JSON, built by
// hand (a few flat records). Everything that came over the air (file names,
// packet contents) is escaped here and shown as text by the page, never as
// markup.
#ifndef CHORUS_TOOLS_STATIONJSON_H
#define CHORUS_TOOLS_STATIONJSON_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "audio/audiolevel.h"
#include "modem/modem.h"
#include "station/spectrum.h"

namespace chorus::stationjson {

// A JSON string literal, quotes included; bytes that are not valid UTF-8
// become U+FFFD so that the page's parser never fails on a hostile name.
std::string quote(std::string_view s);

// "event: NAME\ndata: JSON\n\n".
std::string sse(std::string_view event, const std::string &json);

// Levels as bytes, half a dB each from -120 dBFS, in base64.
std::string line(const SpectrumLine &l, double t);
std::string grid(const ToneGrid &g, double bin_hz, std::size_t bins, double line_seconds,
                 bool can_send);
std::string level(const AudioLevel &l);
std::string receiver(Receiver::Event e, const ReceptionReport &r, double now);
std::string file(const std::string &name, uint64_t bytes, bool downloadable);
std::string packet(bool sent, std::span<const uint8_t> payload);
std::string keying(bool on);
std::string queue(const std::string &name, std::string_view status, const std::string &detail);

}  // namespace chorus::stationjson

#endif
