/*
 * Maps each link state to the word the host reads and sorts the states into idle and linked, the
 * two tests that guard commands and events.
 */
#include "hostif/linkstate.h"

namespace chorus::hostif {

std::string_view state_word(LinkState state) {
    switch (state) {
        case LinkState::disconnected:
        case LinkState::listening:
            return "DISC";
        case LinkState::connecting:
            return "CONNECTING";
        case LinkState::sending:
            return "ISS";
        case LinkState::receiving:
            return "IRS";
        case LinkState::disconnecting:
            return "DISCONNECTING";
    }
    return "DISC";
}

bool is_idle(LinkState state) {
    return state == LinkState::disconnected || state == LinkState::listening;
}

// Connecting and disconnecting are neither idle nor linked, so !is_idle() does not mean there is a
// link.
bool is_linked(LinkState state) {
    return state == LinkState::sending || state == LinkState::receiving;
}

}  // namespace chorus::hostif
