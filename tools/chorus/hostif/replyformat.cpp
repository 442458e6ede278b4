/*
 * Builds the CR-ended lines of the command port. The named builders format their value and go
 * through value_line(), which fills in an empty value and adds the CR, so the result is ready to
 * send. The text helpers return bare values without a line end, to be passed to value_line() by
 * the caller.
 */
#include "hostif/replyformat.h"

namespace chorus::hostif {

std::string bare_line(std::string_view word) {
    return std::string(word) + "\r";
}

std::string value_line(std::string_view word, std::string_view value) {
    const std::string_view shown = value.empty() ? empty_setting_word : value;
    return std::string(word) + " " + std::string(shown) + "\r";
}

std::string fault_line(std::string_view reason) {
    std::string text(reason.substr(0, longest_fault_reason));
    for (char &c : text) {
        // Works whether char is signed or not: bytes from 0x80 up are either negative, so below
        // the space, or above '~'. A CR inside the reason would otherwise end the line early.
        if (c < ' ' || c > '~') c = '?';
    }
    return value_line("FAULT", text.empty() ? "unspecified" : text);
}

std::string state_line(LinkState state) {
    return value_line("STATE", state_word(state));
}

std::string newstate_line(LinkState state) {
    return value_line("NEWSTATE", state_word(state));
}

std::string connected_line(std::string_view remote_call, int bandwidth_hz) {
    return value_line("CONNECTED", std::string(remote_call) + " " + std::to_string(bandwidth_hz));
}

std::string target_line(std::string_view local_call) {
    return value_line("TARGET", local_call);
}

std::string buffer_line(std::size_t queued_bytes) {
    return value_line("BUFFER", std::to_string(queued_bytes));
}

std::string ptt_line(bool keyed) {
    return value_line("PTT", boolean_text(keyed));
}

std::string busy_line(bool busy) {
    return value_line("BUSY", boolean_text(busy));
}

std::string_view boolean_text(bool value) {
    return value ? "TRUE" : "FALSE";
}

std::string bandwidth_text(const Bandwidth &bandwidth) {
    return std::to_string(bandwidth.max_hz) + (bandwidth.forced ? "FORCED" : "MAX");
}

std::string callsign_list_text(const std::vector<std::string> &calls) {
    std::string text;
    for (const std::string &call : calls) {
        if (!text.empty()) text += ",";
        text += call;
    }
    // No calls give an empty text, which value_line() then writes as NONE.
    return text;
}

}  // namespace chorus::hostif
