// The two TCP ports a mail client drives a station through: the command
// port and, one above it, the data port (the client finds it by adding one
// to the last digit of the command port's address). One client at a time:
// a second one is turned away by closing its connection, which the client
// reports as a busy TNC. The client's bytes go to a HostLink, whose
// output goes back; nothing of the protocol is here.
#ifndef CHORUS_TOOLS_MAIL_HOSTSERVER_H
#define CHORUS_TOOLS_MAIL_HOSTSERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/ratelog.h"
#include "base/tcpclients.h"
#include "mail/hostlink.h"

namespace chorus::mail {

inline constexpr uint16_t default_command_port = 8515;

struct HostServerOptions {
    // "localhost" (whoever can connect can make the station transmit),
    // "any", or an address.
    std::string bind = "localhost";
    // 0 picks a free pair.
    uint16_t port = default_command_port;
    std::function<void(const std::string &line)> log;
};

class HostServer {
public:
    // Throws Error when a port cannot be bound, or for a
    // command port whose last digit is 9 (the client could not find the
    // data port).
    explicit HostServer(const HostServerOptions &options);
    ~HostServer();
    HostServer(const HostServer &) = delete;
    HostServer &operator=(const HostServer &) = delete;

    uint16_t command_port() const;
    uint16_t data_port() const;

    // Serves what is ready without waiting: newcomers, the client's bytes
    // (to link), and whatever link has for the client.
    void poll(HostLink &link, double now);
    // Writes what link has for the client now (a notice while the station
    // is busy keying up).
    void flush(HostLink &link);

private:
    struct Ports;
    RateLimitedLog log_;
    std::unique_ptr<Ports> ports_;
};

}  // namespace chorus::mail

#endif
