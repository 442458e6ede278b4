// Settings of a command from a TOML file: each top-level key is one of the
// command's long option names (without the dashes) and sets what that
// option would, through the same checks; what the command line gives wins.
#ifndef CHORUS_TOOLS_TOMLCONFIG_H
#define CHORUS_TOOLS_TOMLCONFIG_H

#include <string>

#include <CLI/CLI.hpp>

namespace chorus {

// Applies the file to the options of cmd not given on its command line.
// Throws Error "FILE:LINE: ..." on a syntax error, an unknown
// key, a value of the wrong kind or one the option refuses, and when the
// file cannot be read.
void apply_toml_config(CLI::App &cmd, const std::string &path);

// The first of $XDG_CONFIG_HOME/chorus/NAME (~/.config/chorus/NAME when
// XDG_CONFIG_HOME is not set) and /etc/chorus/NAME that exists, or empty.
std::string default_config_file(const std::string &name);

}  // namespace chorus

#endif
