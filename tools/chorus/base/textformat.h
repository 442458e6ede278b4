// Numbers as text, the way printf writes them: one formatter for every
// report, log line, page and table of the host.
#ifndef CHORUS_TOOLS_TEXTFORMAT_H
#define CHORUS_TOOLS_TEXTFORMAT_H

#include <cstdint>
#include <span>
#include <string>

namespace chorus {

// v with a fixed number of decimals ("%.*f").
std::string fixed(double v, int decimals);

// v through the one conversion in format, with the text around it, e.g.
// "%+.1f Hz" or "[%7.2f s] ".
std::string formatted(const char *format, double v);

// A 64-bit id as 16 lower-case hex digits, as ids of files and keys are shown.
std::string hex_id(uint64_t id);

// Bytes as lower-case hex, two digits each, in order.
std::string hex_bytes(std::span<const uint8_t> bytes);

// The first eight bytes read big-endian, so that the id in hex reads as the
// bytes begin.
uint64_t leading_id(std::span<const uint8_t> bytes);

}  // namespace chorus

#endif
