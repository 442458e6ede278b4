// Splits the host's command stream into lines.
//
// A host ends each command with CR; LF and CR LF are taken too, so that a
// person typing into the port by hand is understood. The stream comes from
// an untrusted socket: a line longer than the limit is dropped as its bytes
// arrive (memory stays bounded whatever is sent) and reported once, at its
// end, so that the host gets one FAULT for it.
#ifndef CHORUS_TOOLS_HOSTIF_COMMANDLINE_H
#define CHORUS_TOOLS_HOSTIF_COMMANDLINE_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace chorus::hostif {

// The longest command a host needs is MYAUX with ten call signs (about 120
// bytes); twice that leaves room and still bounds a hostile stream.
inline constexpr std::size_t max_command_line = 256;

struct CommandLine {
    std::string_view text;  // without its terminator; empty when too_long
    bool too_long = false;
};

class CommandLineReader {
public:
    explicit CommandLineReader(std::size_t max_line_bytes = max_command_line)
        : limit_(max_line_bytes) {}

    // Calls on_line for every line that ends in this chunk, in order. Empty
    // lines (the LF of a CR LF pair, blank lines) are skipped. Bytes of an
    // unfinished line are kept for the next call.
    void feed(std::string_view bytes, const std::function<void(const CommandLine &)> &on_line);

private:
    void end_line(const std::function<void(const CommandLine &)> &on_line);

    std::size_t limit_;
    std::string pending_;
    bool overflowed_ = false;
};

}  // namespace chorus::hostif

#endif
