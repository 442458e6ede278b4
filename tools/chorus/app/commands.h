// The chorus command's subcommands and what they share.
//
// Each subcommand lives in cmd_<name>.cpp and registers itself on the main
// CLI11 app. A subcommand reports failure by throwing a std::exception whose
// message the user reads (printed as "chorus: <message>", exit status 2;
// chorus::Error for the commands' own messages), or returns
// normally after set_exit_status() for a result that is not an error of use
// but still not a success (a reception with missing frames: status 1).
#ifndef CHORUS_TOOLS_COMMANDS_H
#define CHORUS_TOOLS_COMMANDS_H

#include <string>

#include <CLI/CLI.hpp>

#include "app/optioncheck.h"
#include "base/error.h"
#include "base/stop.h"
#include "modem/modem.h"

namespace chorus {

void register_send(CLI::App &app);
void register_receive(CLI::App &app);
void register_channel(CLI::App &app);
void register_demo(CLI::App &app);
void register_devices(CLI::App &app);
void register_tnc(CLI::App &app);
void register_arq(CLI::App &app);
void register_mail(CLI::App &app);
void register_spectrum(CLI::App &app);
void register_key(CLI::App &app);

// Exit statuses, in the manner of diff and grep.
inline constexpr int exit_ok = 0;
inline constexpr int exit_incomplete = 1;  // ran fine, data incomplete or absent
inline constexpr int exit_error = 2;       // bad usage, bad input, I/O failure

void set_exit_status(int status);
int exit_status();

// --plugin PATH, shared by every command that loads the plug-in.
void add_plugin_option(CLI::App &cmd, std::string &path);
// Loads the plug-in from path, or from beside the executable when empty.
// Throws Error with the loader's reason.
const Plugin &load_plugin(const std::string &path);

// --mode (its default for a transmitter: params.robust as it is now) and the
// five plug-in settings as options named as the plug-in names them:
// --bitrate, --depth, --fectype, --tunelen, --prelen. Values are checked as
// numbers here (a malformed value is an error of use), then handed to the
// plug-in as given. transmit selects the help texts of the modulator.
void add_modem_options(CLI::App &cmd, ModemParams &params, bool transmit);

// send's mode (and the demo's) when none is given: the one that moved files
// best over HF in scripts/bench-files. The TNC keeps the block code, which
// every packet station of a net hears.
inline constexpr const char *default_send_mode = "robust";

// After parsing a transmitter's options: --bitrate, --fectype or --depth
// without --mode are the block code's settings and select it.
void settle_transmit_mode(const CLI::App &cmd, ModemParams &params);

// The code of a transmitter's setting for its report: "fectype 3, depth 8",
// "mode robust (convolutional code K=9, rate 1/2, soft decisions)".
std::string describe_code(const ModemSettings &s);

// A transmitter's settings as its receiver takes them: the code settings
// shared, tunelen and prelen left at the receiver's own defaults (they mean
// something else on each side).
ModemParams receiver_params(ModemParams params);

// The signal's upper edge in Hz: the highest tone plus half the tone
// spacing. A sample rate below twice this cannot carry the signal.
double band_edge_hz(const ModemSettings &s);

// --level DB: the transmit level in dB below the plug-in's full scale.
void add_level_option(CLI::App &cmd, double &level_db);

// Prints to standard error as "chorus: warning: <text>".
void warn(const std::string &text);

}  // namespace chorus

#endif
