// "Did you mean ...?" for a misspelt command or option.
//
// When a command line does not parse, the first word that names no command
// or option is looked up among the names that would have been valid there,
// and the nearest ones are offered: "recieve" -> receive, "--ouput" ->
// --output, "--fec" -> --fectype.
#ifndef CHORUS_TOOLS_SUGGEST_H
#define CHORUS_TOOLS_SUGGEST_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace chorus {

// Edits (insert, delete, replace, swap of two neighbours) that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidates close enough to word to be what was meant, the closest
// first: within one edit for short words, two for longer ones; failing
// that, those that word begins. Empty when nothing is close.
std::vector<std::string> closest_names(std::string_view word,
                                       const std::vector<std::string> &candidates);

// For a command line (without the program name) that app refused: the
// message for its first unknown command or long option, with the nearest
// names if any and where to look, e.g. "unknown command 'recieve'; did you
// mean 'receive'?" and "`chorus --help` lists the commands" on a second line.
// nullopt when every command and option word is known (the fault lies
// elsewhere, and the parser's own message says where).
std::optional<std::string> unknown_name_message(const CLI::App &app,
                                                const std::vector<std::string> &args);

}  // namespace chorus

#endif
