/*
 * Binds two neighbouring TCP ports for a client and carries bytes between its connections and a
 * HostLink. The constructor finds the pair and hands the listening sockets to two TcpClients, one
 * for commands and one for data. poll feeds what has arrived into the link and ends in flush,
 * which queues the link's output on both connections. Both work on the caller's thread, so traffic
 * moves only while the caller keeps calling them.
 */
#include "mail/hostserver.h"

#include <cstdio>
#include <stdexcept>

#include <unistd.h>

#include "base/error.h"
#include "base/tcplisten.h"

namespace chorus::mail {

namespace {

// Tries at a free pair of neighbouring ports before giving up.
constexpr int pair_tries = 20;

// Emptying the list keeps a second call from closing descriptor numbers the system may have given
// out again.
void close_all(Listeners &l) {
    for (int fd : l.fds) ::close(fd);
    l.fds.clear();
}

// A command port the client can derive the data port from: its last digit
// plus one must still be a digit.
bool usable(uint16_t port) {
    return port % 10 != 9;
}

// A fixed port gets one try and its failure goes to the caller. Port 0 lets the system pick the
// command port and tries again when the port above it is taken.
std::pair<Listeners, Listeners> listen_pair(const std::string &bind, uint16_t port) {
    if (port != 0) {
        if (!usable(port))
            throw Error("mail: command port " + std::to_string(port) +
                        " ends in 9: a client finds the data port by adding one to "
                        "its last digit");
        Listeners command = listen_tcp(bind, port, "mail: command port");
        try {
            return {std::move(command),
                    listen_tcp(bind, static_cast<uint16_t>(port + 1), "mail: data port")};
        } catch (...) {
            // std::move is only a cast, and the pair is built after both of its parts are ready.
            // When the second listen_tcp throws, command therefore still holds its descriptors.
            close_all(command);
            throw;
        }
    }
    for (int i = 0; i < pair_tries; ++i) {
        Listeners command = listen_tcp(bind, 0, "mail: command port");
        // A system-chosen port such as 50009 uses up one try.
        if (!usable(command.port)) {
            close_all(command);
            continue;
        }
        try {
            return {std::move(command),
                    listen_tcp(bind, static_cast<uint16_t>(command.port + 1), "mail: data port")};
        } catch (const std::runtime_error &) {
            close_all(command);
        }
    }
    throw Error("mail: no free pair of neighbouring ports");
}

RateLimitedLog::Output log_output(const HostServerOptions &o) {
    if (o.log) return o.log;
    return [](const std::string &line) { std::fprintf(stderr, "chorus mail: %s\n", line.c_str()); };
}

// One client per port: a second one is closed at once.
TcpClientsOptions one_client(const char *label) {
    return {.max_clients = 1,
            .idle_timeout = std::chrono::milliseconds(0),
            .label = label,
            .what = "mail"};
}

}  // namespace

// The gone handler captures this, so a Ports must stay at one address; HostServer keeps it behind
// a unique_ptr.
struct HostServer::Ports {
    Ports(std::pair<Listeners, Listeners> pair, RateLimitedLog *log)
        : command(std::move(pair.first), one_client("client"),
                  {.make = nullptr,
                   .refuse =
                       [log](int, const std::string &who, std::size_t) {
                           if (log)
                               log->report("refused", "refused " + who + ": a client is connected");
                       },
                   .gone = [this](TcpClient &) { command_gone = true; }},
                  log),
          data(std::move(pair.second), one_client("data client"),
               {.make = nullptr, .refuse = nullptr, .gone = nullptr}, log) {}
    TcpClients command;
    TcpClients data;
    bool command_gone = false;
};

// ports_ holds a pointer to log_, so log_ must stay declared first: it is then built before ports_
// and destroyed after it.
HostServer::HostServer(const HostServerOptions &o)
    : log_(log_output(o)), ports_(std::make_unique<Ports>(listen_pair(o.bind, o.port), &log_)) {}

HostServer::~HostServer() = default;

uint16_t HostServer::command_port() const {
    return ports_->command.port();
}

uint16_t HostServer::data_port() const {
    return ports_->data.port();
}

void HostServer::poll(HostLink &link, double now) {
    log_.tick();
    ports_->command.poll_once(0, [&](TcpClient &, std::span<const uint8_t> bytes) {
        link.command_bytes(
            std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), now);
        return true;
    });
    // The gone handler has neither the link nor the time, so it leaves a flag. Clearing it here
    // tells the link of each close once.
    if (ports_->command_gone) {
        ports_->command_gone = false;
        link.host_gone(now);
    }
    ports_->data.poll_once(0, [&](TcpClient &, std::span<const uint8_t> bytes) {
        link.data_bytes(bytes, now);
        return true;
    });
    flush(link);
}

void HostServer::flush(HostLink &link) {
    // With no client connected the loops below do nothing, and what was taken is queued nowhere.
    const std::string lines = link.take_command_output();
    const auto data = link.take_data_output();
    for (const auto &c : ports_->command.all())
        ports_->command.queue(
            *c, std::span(reinterpret_cast<const uint8_t *>(lines.data()), lines.size()));
    for (const auto &c : ports_->data.all()) ports_->data.queue(*c, data);
    ports_->command.flush();
    ports_->data.flush();
}

}  // namespace chorus::mail
