// Settings of a command from a TOML file (stationconfig.h says which file
// and which keys): a key is one of the command's long option names (without
// the dashes) and sets what that option would, through the same checks;
// what the command line gives wins.
#ifndef CHORUS_TOOLS_TOMLCONFIG_H
#define CHORUS_TOOLS_TOMLCONFIG_H

#include <string>

#include <toml++/toml.h>
#include <CLI/CLI.hpp>

namespace chorus {

// The file parsed. Throws Error "FILE:LINE: ..." on a syntax
// error, "FILE: ..." when it cannot be read.
toml::table read_toml_file(const std::string &path);

// "FILE:LINE" of a key or value, for messages.
std::string toml_place(const std::string &path, const toml::source_region &where);

// The option of cmd that key names, or null for none (nor --help, nor
// --config, which a file cannot set).
CLI::Option *option_for_key(CLI::App &cmd, const std::string &key);

// Sets opt from value as its command line would, unless the command line
// (or a setting applied before) gave it already. Throws Error
// "AT: ..." for a value of a kind no option takes, or one the option
// refuses (the message names the option).
void apply_toml_value(CLI::Option &opt, const std::string &key, const toml::node &value,
                      const std::string &at);

// The first of $XDG_CONFIG_HOME/chorus/NAME (~/.config/chorus/NAME when
// XDG_CONFIG_HOME is not set) and /etc/chorus/NAME that exists, or empty.
std::string default_config_file(const std::string &name);

}  // namespace chorus

#endif
