// Turns one command line from the host into a typed command, or into the
// reason it is refused. Every line comes from an untrusted socket: only
// printable ASCII is taken, numbers are bounded before they are converted,
// call signs and locators are checked, and nothing in a line can make the
// parser fail in any other way than by returning a Refusal.
#ifndef CHORUS_TOOLS_HOSTIF_COMMANDPARSER_H
#define CHORUS_TOOLS_HOSTIF_COMMANDPARSER_H

#include <string>
#include <string_view>
#include <variant>

#include "hostif/command.h"

namespace chorus::hostif {

// Why a line was not taken: the text of the FAULT the host gets back.
struct Refusal {
    std::string reason;
};

using ParsedLine = std::variant<Command, Refusal>;

// Limits of the values the TNC takes.
inline constexpr int shortest_arq_timeout_s = 30;
inline constexpr int longest_arq_timeout_s = 240;
inline constexpr int fewest_call_repeats = 1;
inline constexpr int most_call_repeats = 15;
inline constexpr std::size_t most_aux_calls = 10;

// The command word is matched in any case. A line is the command word,
// then (after spaces) its value; spaces around the whole line are ignored.
// With no value the command is a query, except for GRIDSQUARE and MYAUX,
// where the word followed by a blank value clears the setting.
ParsedLine parse_command(std::string_view line);

}  // namespace chorus::hostif

#endif
