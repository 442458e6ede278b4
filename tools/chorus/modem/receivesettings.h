// Which settings a receiver listens for at once. A sender may use any block
// code or robust rate; the receiver runs one demodulator per setting on the
// same audio, so that the operator need not know the sender's choice. The
// options the operator did give narrow the set.
#ifndef CHORUS_TOOLS_RECEIVESETTINGS_H
#define CHORUS_TOOLS_RECEIVESETTINGS_H

#include <optional>
#include <string>
#include <vector>

#include "modem/modem.h"
#include "modem/waveform.h"

namespace chorus {

// The demodulators to run for the options given. Without options: the four
// block codes at the default bit rate and depth, then robust mode at its
// two plug-in bit rates (one demodulator decodes every robust rate of its
// bit rate). --mode, --fectype, --depth and --bitrate narrow that:
//  - --mode block keeps the block codes, --mode ROBUST that rate alone;
//  - --fectype or --depth select the block codes (with that code, at that
//    depth);
//  - --bitrate keeps what runs the plug-in at that rate.
// Every other value given (tunelen, prelen) applies to each. The preferred
// order (the first is the default setting) decides between settings that
// did equally well.
std::vector<ModemParams> receive_settings(const ModemParams &given, bool mode_given);

// The settings that a source at this sample rate can carry (the band must
// fit below half the rate). The rest are dropped.
std::vector<ModemParams> carried_at(std::vector<ModemParams> settings, unsigned rate);

// The options that narrowed the set ("--fectype 2", "--mode robust"),
// for a hint when a strong signal decodes with none of the settings run.
// Empty when no narrowing option was given.
std::vector<std::string> narrowing_options(const ModemParams &given, bool mode_given);

// A setting as an operator reads it: "fectype 2 (BCH(15,7))", with the depth
// and bit rate when they are not the defaults; "mode robust-strong" for a
// robust reception (rate: the one it came with, when known).
std::string describe_setting(const ModemParams &params, const robust::Rate *rate = nullptr);

// A reception of a strong signal with nothing decoded, while options
// narrowed the settings: what to tell the operator. Nothing otherwise.
std::optional<std::string> mismatch_hint(const ReceptionReport &r,
                                         const std::vector<std::string> &narrowed_by);

// Data-tone S/N (median, dB) at which even the uncoded setting decodes
// nearly every frame (measured: all frames at a reported 15 to 16 dB): a
// reception this strong that decodes nothing was sent with another setting.
inline constexpr double strong_snr_db = 15;

}  // namespace chorus

#endif
