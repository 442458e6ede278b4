// Listening TCP sockets for the client interfaces (KISS, AGW, ARQ control).
#ifndef CHORUS_TOOLS_TCPLISTEN_H
#define CHORUS_TOOLS_TCPLISTEN_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace chorus {

struct Listeners {
    std::vector<int> fds;  // non-blocking, one per address family bound
    uint16_t port = 0;     // the one bound, also when 0 was asked for
};

// Listens on every address of bind: "localhost", "any" (or empty) for every
// interface, or a host name or address; port 0 picks a free port, the same
// for all addresses. Throws Error starting with what (e.g.
// "tnc: KISS").
Listeners listen_tcp(const std::string &bind, uint16_t port, const std::string &what);

// "127.0.0.1 port 40312".
std::string peer_name(const sockaddr_storage &sa);

}  // namespace chorus

#endif
