#include "base/tcpclients.h"
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace chorus {

namespace {

using namespace std::chrono;

constexpr std::size_t read_chunk = 4096;
// Input taken from one client per turn. Between turns every other client
// and the listening sockets are served, so a client that writes without
// pause delays the others by one such bite at most.
constexpr std::size_t read_per_turn = 4 * read_chunk;

}  // namespace

TcpClients::TcpClients(Listeners listeners, const TcpClientsOptions &options, Handlers hooks,
                       RateLimitedLog *log)
    : options_(options),
      handlers_(std::move(hooks)),
      log_(log),
      listeners_(std::move(listeners.fds)),
      port_(listeners.port) {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        for (int fd : listeners_) ::close(fd);
        throw Error(options_.what + ": pipe: " + why);
    }
    wake_rd_ = p[0];
    wake_wr_ = p[1];
}

TcpClients::~TcpClients() {
    for (auto &c : clients_) ::close(c->fd);
    for (int fd : listeners_) ::close(fd);
    ::close(wake_rd_);
    ::close(wake_wr_);
}

void TcpClients::add_terminal(int fd, const std::string &name) {
    auto c = handlers_.make ? handlers_.make() : std::make_unique<TcpClient>();
    c->fd = fd;
    c->name = name;
    c->terminal = true;
    clients_.push_back(std::move(c));
}

void TcpClients::wake() {
    const char b = 1;
    // A full pipe already guarantees a wake-up.
    [[maybe_unused]] auto n = ::write(wake_wr_, &b, 1);
}

void TcpClients::report(std::string_view kind, const std::string &line) {
    if (log_) log_->report(kind, line);
}

void TcpClients::queue(TcpClient &c, std::span<const uint8_t> bytes) {
    // A TCP client this far behind is dropped by the next flush.
    if (c.terminal && c.out.size() - c.out_pos + bytes.size() > max_backlog) {
        c.out.clear();
        c.out_pos = 0;
        ++counts_.dropped_slow;
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
}

void TcpClients::flush() {
    for (std::size_t i = clients_.size(); i-- > 0;)
        if (!clients_[i]->out.empty() && !write_to(*clients_[i])) {
            ++counts_.dropped_slow;
            drop(i, "dropped: not reading its frames");
        }
}

void TcpClients::hang_up(TcpClient &c, const std::string &why) {
    for (std::size_t i = 0; i < clients_.size(); ++i)
        if (clients_[i].get() == &c) {
            write_to(c);
            drop(i, why);
            return;
        }
}

// A full house gives the slot of its longest silent client to a newcomer,
// provided that client has been silent for the idle time-out: connections
// that only hold a slot cannot lock everyone out for ever, and an
// application that only listens is disturbed only when its slot is wanted.
bool TcpClients::make_room(const std::string &newcomer, int fd) {
    std::size_t tcp_clients = 0;
    std::optional<std::size_t> quietest;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i]->terminal) continue;
        ++tcp_clients;
        if (!quietest || clients_[i]->last_heard < clients_[*quietest]->last_heard) quietest = i;
    }
    if (tcp_clients < options_.max_clients) return true;
    const auto silent =
        quietest ? steady_clock::now() - clients_[*quietest]->last_heard : nanoseconds(0);
    if (quietest && options_.idle_timeout > milliseconds(0) && silent >= options_.idle_timeout) {
        ++counts_.dropped_idle;
        drop(*quietest, "dropped: silent for " +
                            std::to_string(duration_cast<seconds>(silent).count()) +
                            " s, its slot went to " + newcomer);
        return true;
    }
    if (handlers_.refuse) handlers_.refuse(fd, newcomer, tcp_clients);
    return false;
}

void TcpClients::accept_from(int listen_fd) {
    for (;;) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const std::string name = peer_name(sa);
        if (!make_room(name, fd)) {
            ::close(fd);
            ++counts_.refused;
            continue;
        }
        auto c = handlers_.make ? handlers_.make() : std::make_unique<TcpClient>();
        c->fd = fd;
        c->name = name;
        c->last_heard = steady_clock::now();
        report("connected", options_.label + " " + name + " connected");
        clients_.push_back(std::move(c));
        ++counts_.accepted;
    }
}

bool TcpClients::read_from(TcpClient &c, const Reader &read) {
    uint8_t buf[read_chunk];
    for (std::size_t taken = 0; taken < read_per_turn;) {
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            c.last_heard = steady_clock::now();
            if (!read(c, std::span(buf, static_cast<std::size_t>(n)))) return false;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        // The pseudo-terminal reports EIO between two users of its slave side;
        // it stays ours.
        return c.terminal;
    }
    return true;  // more waiting: poll() reports it again next turn
}

bool TcpClients::write_to(TcpClient &c) {
    while (c.out_pos < c.out.size()) {
        const ssize_t n =
            c.terminal
                ? ::write(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos)
                : ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_pos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        return c.terminal;
    }
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
    } else if (c.out_pos > max_backlog / 2) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_pos));
        c.out_pos = 0;
    }
    return c.terminal || c.out.size() - c.out_pos <= max_backlog;
}

void TcpClients::drop(std::size_t index, const std::string &why) {
    TcpClient &c = *clients_[index];
    report("disconnected", options_.label + " " + c.name + " " + why);
    if (handlers_.gone) handlers_.gone(c);
    ::close(c.fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TcpClients::poll_once(int timeout_ms, const Reader &read) {
    flush();

    std::vector<pollfd> fds;
    fds.push_back({wake_rd_, POLLIN, 0});
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    const std::size_t first_client = fds.size();
    for (const auto &c : clients_)
        fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;

    if (fds[0].revents != 0) {
        char sink[64];
        while (::read(wake_rd_, sink, sizeof sink) > 0) {}
    }
    // Clients first (their indices match fds), newcomers after. What a
    // client's input made the protocol answer goes out in the same turn,
    // also to a client that has stopped sending (it may still read) or
    // that the protocol hangs up on.
    for (std::size_t i = clients_.size(); i-- > 0;) {
        const short ev = fds[first_client + i].revents;
        if (ev == 0) continue;
        TcpClient &c = *clients_[i];
        bool keep = true;
        if (ev & (POLLIN | POLLHUP | POLLERR)) keep = read_from(c, read);
        if (!keep)
            write_to(c);  // its last answers, as far as the socket takes them
        else if (!c.out.empty())
            keep = write_to(c);
        if (!keep) drop(i, "disconnected");
    }
    for (std::size_t l = 0; l < listeners_.size(); ++l)
        if (fds[1 + l].revents & POLLIN) accept_from(listeners_[l]);
}

}  // namespace chorus
