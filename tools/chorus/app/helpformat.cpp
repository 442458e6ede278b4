#include "app/helpformat.h"

#include <regex>

namespace chorus {

std::string uniform_ranges(const std::string &opts) {
    // ":LABEL in [LO - HI]" as a range check describes itself; LO may be
    // negative, so the separator is the dash between spaces.
    static const std::regex range(R"(:[A-Z]+ in \[([^\] ]+) - ([^\] ]+)\])");
    return std::regex_replace(opts, range, ":$1..$2");
}

std::string HelpFormatter::make_option_opts(const CLI::Option *opt) const {
    return uniform_ranges(CLI::Formatter::make_option_opts(opt));
}

void use_help_formatter(CLI::App &app) {
    app.formatter(std::make_shared<HelpFormatter>());
}

}  // namespace chorus
