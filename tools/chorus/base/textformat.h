// Numbers as text, the way printf writes them: one formatter for every
// report, log line, page and table of the host.
#ifndef CHORUS_TOOLS_TEXTFORMAT_H
#define CHORUS_TOOLS_TEXTFORMAT_H

#include <string>

namespace chorus {

// v with a fixed number of decimals ("%.*f").
std::string fixed(double v, int decimals);

// v through the one conversion in format, with the text around it, e.g.
// "%+.1f Hz" or "[%7.2f s] ".
std::string formatted(const char *format, double v);

}  // namespace chorus

#endif
