// The station's settings file: what an operator would otherwise type on
// every command (call sign, sound devices, keying, level, folder, station
// page), read by send, receive, arq and tnc. The command line wins over it.
//
//   call = "N0CALL"            # keys at the top level: the station's own,
//   device = "default"         # each taken by the commands that have an
//   ptt = "rts:/dev/ttyUSB0"   # option of that meaning
//   [send]                     # a command's own options, in its table:
//   mode = "robust"            # [send], [receive], [tnc], [arq]
//
// The TNC's settings file (tnc.toml: its options at the top level) is one
// of these too: top-level keys that only the TNC has are the TNC's.
#ifndef CHORUS_TOOLS_STATIONCONFIG_H
#define CHORUS_TOOLS_STATIONCONFIG_H

#include <map>
#include <set>
#include <string>

#include <CLI/CLI.hpp>

namespace chorus {

// The station's keys, as they appear at the top level of the file.
const std::set<std::string> &station_keys();

// --config FILE on a command that reads the station's settings.
void add_config_option(CLI::App &cmd, std::string &path);

// The file a command reads: given (--config), else $CHORUS_CONFIG, else the
// first of ~/.config/chorus/station.toml ($XDG_CONFIG_HOME/chorus/...) and
// /etc/chorus/station.toml that exists; empty when there is none.
std::string station_file(const std::string &given);

struct StationUse {
    // A station key that sets an option of another name on this command
    // ("playback-device" -> "--device" on send); the others set the option
    // of their own name, where the command has one.
    std::map<std::string, std::string> renamed = {};
    // Options the file may not set on this run, wherever it sets them: what
    // only live audio uses, when the command line named files instead.
    std::set<std::string> left_out = {};
};

// Applies the file to what the command line of cmd left open: first the
// command's table ([send]; [arq] for arq listen and arq send), then the
// station's keys at the top level, the more specific devices before
// "device". The file's --mode, --bitrate, --fectype and --depth are left
// out as a whole when the command line gave any of them. Every key of the
// file is checked against the commands of the
// program first, so that any command finds a misspelt key in any table.
// Throws Error "FILE:LINE: ..." naming the key or the option.
void apply_station_settings(CLI::App &cmd, const std::string &path, const StationUse &use = {});

// station_file(given) applied to cmd, if there is one; its path, or empty.
std::string read_station_settings(CLI::App &cmd, const std::string &given,
                                  const StationUse &use = {});

}  // namespace chorus

#endif
