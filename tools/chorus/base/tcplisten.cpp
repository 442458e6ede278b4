/*
 * Turns a host name and port into a set of listening sockets, one for each resolved address that
 * can be bound. The port of each bound socket is read back and used for the next, and the caller
 * receives the descriptors and owns them. It is all or nothing: a real failure on one address
 * closes the others too.
 */
#include "base/tcplisten.h"
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace chorus {

Listeners listen_tcp(const std::string &bind_to, uint16_t port, const std::string &what) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    // A null host together with AI_PASSIVE yields the wildcard addresses.
    const char *host = bind_to == "any" || bind_to.empty() ? nullptr : bind_to.c_str();
    const int gai = getaddrinfo(host, std::to_string(port).c_str(), &hints, &res);
    if (gai != 0) throw Error(what + ": cannot listen on '" + bind_to + "': " + gai_strerror(gai));
    Listeners l;
    l.port = port;
    std::string failure;
    for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        // Not a failure in itself; the call throws below only if no address at all is left.
        if (fd < 0) continue;
        const int one = 1;
        // Lets a restarted program bind while connections of its last run are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Otherwise the IPv6 wildcard socket could take IPv4 as well, and the IPv4 socket could
        // not bind the same port.
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // With port 0 every address must share the port the first one got.
        if (a->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_port = htons(l.port);
        else if (a->ai_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_port = htons(l.port);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 8) != 0) {
            // An address family this machine lacks is no reason to fail; a
            // port in use is: another TNC or application owns it.
            if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) failure = std::strerror(errno);
            ::close(fd);
            continue;
        }
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        // If port 0 was asked for and the first socket got 40312, l.port is now 40312 and the next
        // address is bound to that.
        l.port = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
        // An accept loop on the socket then ends when no connection waits, instead of blocking.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        l.fds.push_back(fd);
    }
    freeaddrinfo(res);
    if (!failure.empty() || l.fds.empty()) {
        for (int fd : l.fds) ::close(fd);
        throw Error(what + ": cannot listen on " + bind_to + " port " + std::to_string(port) +
                    ": " + (failure.empty() ? "no usable address" : failure));
    }
    return l;
}

// Numeric output needs no name lookup, which could stall the caller; a part that cannot be told
// stays "?".
std::string peer_name(const sockaddr_storage &sa) {
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, host, sizeof host, serv,
                sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + " port " + serv;
}

}  // namespace chorus
