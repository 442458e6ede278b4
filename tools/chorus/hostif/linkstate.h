// The states of the TNC's link as the host sees them, and the word each
// has in STATE and NEWSTATE lines.
#ifndef CHORUS_TOOLS_HOSTIF_LINKSTATE_H
#define CHORUS_TOOLS_HOSTIF_LINKSTATE_H

#include <string_view>

namespace chorus::hostif {

enum class LinkState {
    disconnected,   // no link, incoming calls not answered
    listening,      // no link, incoming calls to this station answered
    connecting,     // our call is going out
    sending,        // linked, this side holds the turn to send
    receiving,      // linked, the other side holds it
    disconnecting,  // the link is being closed
};

// "DISC" for both idle states: a host tells them apart by what it set with
// LISTEN. A host treats any word but DISC (and OFFLINE) as "busy with a
// link", which is what connecting and disconnecting are.
std::string_view state_word(LinkState state);

bool is_idle(LinkState state);
bool is_linked(LinkState state);

}  // namespace chorus::hostif

#endif
