// The lines the TNC sends on the command port: answers to commands and
// the asynchronous notices (NEWSTATE, CONNECTED, BUFFER, PTT, ...). Each
// line ends in CR.
//
// A host splits a line at its first space and, for every word that carries
// a value, reads what follows; a line with such a word and no value breaks
// it. So every value-carrying line built here has a value: an empty
// setting is written as "NONE".
#ifndef CHORUS_TOOLS_HOSTIF_REPLYFORMAT_H
#define CHORUS_TOOLS_HOSTIF_REPLYFORMAT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hostif/command.h"
#include "hostif/linkstate.h"

namespace chorus::hostif {

// Stands for an empty setting (no grid square, no auxiliary calls).
inline constexpr std::string_view empty_setting_word = "NONE";

// Longest reason text in a FAULT line.
inline constexpr std::size_t longest_fault_reason = 80;

// "WORD\r": the answer to a command without value.
std::string bare_line(std::string_view word);

// "WORD value\r", with an empty value written as NONE.
std::string value_line(std::string_view word, std::string_view value);

// "FAULT reason\r". The reason may quote untrusted input: it is cut to
// longest_fault_reason and anything but printable ASCII becomes '?'.
std::string fault_line(std::string_view reason);

std::string state_line(LinkState state);     // STATE ISS
std::string newstate_line(LinkState state);  // NEWSTATE ISS
std::string connected_line(std::string_view remote_call, int bandwidth_hz);
std::string target_line(std::string_view local_call);
std::string buffer_line(std::size_t queued_bytes);
std::string ptt_line(bool keyed);
std::string busy_line(bool busy);

// Values as they are written in lines.
std::string_view boolean_text(bool value);                              // TRUE, FALSE
std::string bandwidth_text(const Bandwidth &bandwidth);                 // 500MAX, 2000FORCED
std::string callsign_list_text(const std::vector<std::string> &calls);  // A1AA,B2BB

}  // namespace chorus::hostif

#endif
