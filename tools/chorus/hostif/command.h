// The commands a host application sends on the command port, as typed
// values. Parsing and checking happen in commandparser.h; what the TNC
// answers and does happens in hostinterface.h.
#ifndef CHORUS_TOOLS_HOSTIF_COMMAND_H
#define CHORUS_TOOLS_HOSTIF_COMMAND_H

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace chorus::hostif {

enum class CommandName {
    initialize,     // INITIALIZE: start of a host's session
    version,        // VERSION: query only
    mycall,         // MYCALL [call]
    myaux,          // MYAUX [call, call, ...]: further calls this station answers to
    gridsquare,     // GRIDSQUARE [locator]: blank clears it
    arq_bandwidth,  // ARQBW [200|500|1000|2000][MAX|FORCED]
    arq_timeout,    // ARQTIMEOUT [seconds]: idle time after which a link is dropped
    listen,         // LISTEN [TRUE|FALSE]: answer incoming calls
    protocol_mode,  // PROTOCOLMODE [ARQ|FEC]
    cwid,           // CWID [TRUE|FALSE]
    autobreak,      // AUTOBREAK [TRUE|FALSE]
    codec,          // CODEC [TRUE|FALSE]
    arq_call,       // ARQCALL target repeats
    disconnect,     // DISCONNECT: orderly end of the link (or of a call attempt)
    abort,          // ABORT: end the link at once
    state,          // STATE: query only
    buffer,         // BUFFER: query only, bytes queued for sending
    send_id,        // SENDID: transmit an identification
    close,          // CLOSE: the host is done with the TNC
};

// ARQBW's value: the widest signal the host allows, and whether the link
// must use exactly that width.
struct Bandwidth {
    int max_hz = 500;
    bool forced = false;
    bool operator==(const Bandwidth &) const = default;
};

enum class ProtocolMode { arq, fec };

// ARQCALL's value: whom to call and how many connect requests to send
// before giving up.
struct CallRequest {
    std::string target;
    int repeats = 0;
    bool operator==(const CallRequest &) const = default;
};

// monostate: a query, or a command that takes no value. A string is a call
// sign or a grid square (empty: cleared); a vector is MYAUX's list.
using Argument = std::variant<std::monostate, bool, int, std::string, std::vector<std::string>,
                              Bandwidth, ProtocolMode, CallRequest>;

struct Command {
    CommandName name{};
    Argument argument;

    bool has_value() const { return !std::holds_alternative<std::monostate>(argument); }
};

// The word the command has on the wire, e.g. "ARQBW".
std::string_view wire_name(CommandName name);

}  // namespace chorus::hostif

#endif
