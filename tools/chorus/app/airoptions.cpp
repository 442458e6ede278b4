/*
 * Declares the sound device and keying options on a command and binds them to the caller's
 * structs, which must therefore outlive the parsing.
 */
#include "app/airoptions.h"

#include "app/optioncheck.h"

#include <string>

namespace chorus {

// AirOptions derives from KeyingOptions, so the same object takes the keying values, here with the
// default limit of 10000 ms on both delays.
void add_air_options(CLI::App &cmd, AirOptions &o, bool transmit) {
    cmd.add_option("--device", o.device,
                   transmit ? "play on this sound device instead of writing "
                              "a file (\"default\" for the default one; chorus "
                              "devices lists them)"
                            : "capture from this sound device instead of "
                              "reading a file (\"default\" for the default one; "
                              "chorus devices lists them)");
    if (transmit) add_keying_options(cmd, o);
}

void add_keying_options(CLI::App &cmd, KeyingOptions &o, int max_delay_ms) {
    cmd.add_option("--ptt", o.ptt,
                   "keying: vox, rts:DEV, dtr:DEV, -rts:DEV, -dtr:DEV (line "
                   "low to transmit), hamlib:MODEL:PORT[@BAUD], cm108:HIDRAW[:GPIO], "
                   "gpiod:CHIP:LINE[:active-low] (default vox)");
    // The help shows the named constant, not the value in o, so a caller that presets another
    // delay gets a help text that differs. Values outside 0 to max_delay_ms are rejected while
    // parsing.
    cmd.add_option(
           "--txdelay", o.txdelay_ms,
           "ms keyed before the audio starts (default " + std::to_string(default_txdelay_ms) + ")")
        ->check(NumberRange(0, max_delay_ms));
    cmd.add_option(
           "--txtail", o.txtail_ms,
           "ms keyed after the audio ends (default " + std::to_string(default_txtail_ms) + ")")
        ->check(NumberRange(0, max_delay_ms));
}

}  // namespace chorus
