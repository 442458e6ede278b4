// How --help prints an option's type, the same for every option of every
// command: the type, then what it may be, "N:1000..5000", "FLOAT:0.1..60",
// "TEXT:{none,moderate,poor}". The parser library's own range checks
// describe themselves as "INT in [0 - 10000]"; they are printed in the
// command's notation instead.
#ifndef CHORUS_TOOLS_HELPFORMAT_H
#define CHORUS_TOOLS_HELPFORMAT_H

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace chorus {

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option *opt) const override;
};

// "UINT:INT in [1 - 1024]=32" -> "UINT:1..1024=32".
std::string uniform_ranges(const std::string &opts);

// Installs the formatter on app; commands added afterwards inherit it.
void use_help_formatter(CLI::App &app);

}  // namespace chorus

#endif
