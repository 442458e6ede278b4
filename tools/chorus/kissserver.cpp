/*
 * Serves KISS frames to TCP clients and, if asked, to one pseudo-terminal, all from one polling
 * thread. A turn of poll_once() copies queued broadcasts into each client's output buffer, writes
 * what it can, waits in poll(), feeds input to the clients' decoders, which hand frames to the
 * caller's callback, and then accepts newcomers. Other threads may call broadcast(), which queues
 * under a mutex and wakes the poll through a pipe, and may read the figures that publish() copies
 * out. The client list, its buffers and the working counters have no lock and belong to the
 * polling thread.
 */
#include "kissserver.h"
#include "tcplisten.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace chorus {

namespace {

// Output queued for a client that stopped reading: about 200 full-size
// frames. Beyond that a TCP client is disconnected; the pseudo-terminal
// (nobody attached yet) loses its backlog instead.
constexpr std::size_t max_client_backlog = 256 * 1024;
constexpr std::size_t read_chunk = 4096;
// Input taken from one client per turn. Between turns every other client
// and the listening sockets are served, so a client that writes without
// pause delays the others by one such bite at most.
constexpr std::size_t read_per_turn = 4 * read_chunk;

void set_nonblocking(int fd) {
    // F_SETFL replaces the whole set of flags, so the present ones are read and kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

RateLimitedLog::Output log_output(const KissServerOptions &o) {
    if (o.log) return o.log;
    return [](const std::string &line) { std::fprintf(stderr, "chorus tnc: %s\n", line.c_str()); };
}

std::runtime_error sys_error(const std::string &what) {
    return std::runtime_error("tnc: " + what + ": " + std::strerror(errno));
}

}  // namespace

KissServer::KissServer(const KissServerOptions &o)
    : max_clients_(o.max_clients), idle_timeout_(o.idle_timeout), log_(log_output(o)) {
    int p[2];
    // Made outside the try block, because the handler closes both ends and they must exist by
    // then. Non-blocking, so that wake() cannot stall its caller and draining the pipe stops once
    // it is empty.
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) throw sys_error("pipe");
    wake_rd_ = p[0];
    wake_wr_ = p[1];
    try {
        Listeners l = listen_tcp(o.bind, o.port, "KISS");
        listeners_ = std::move(l.fds);
        port_ = l.port;

        if (o.pty) {
            const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
                if (master >= 0) ::close(master);
                throw sys_error("pseudo-terminal");
            }
            // ptsname() returns a static buffer, so the path is copied. A non-empty pty_path_ also
            // tells make_room() that one entry of clients_ is the pseudo-terminal.
            pty_path_ = ptsname(master);
            // Kept open as long as the server lives: on Linux the master would otherwise report a
            // hang-up after the last user closes the slave side.
            pty_slave_ = ::open(pty_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios t{};
            // The master is still a local variable here, unknown to the handler, so it is closed
            // by hand; an open slave is left to the handler.
            if (pty_slave_ < 0 || tcgetattr(pty_slave_, &t) != 0) {
                ::close(master);
                throw sys_error("pseudo-terminal " + pty_path_);
            }
            // Raw: KISS is binary, and an echo would hand our frames back to us.
            cfmakeraw(&t);
            tcsetattr(pty_slave_, TCSANOW, &t);
            set_nonblocking(master);
            auto c = std::make_unique<Client>();
            c->fd = master;
            c->is_pty = true;
            c->name = pty_path_;
            clients_.push_back(std::move(c));
        }
        publish();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the listeners, the pipe and
        // the slave are closed here.
        for (int fd : listeners_) ::close(fd);
        ::close(wake_rd_);
        ::close(wake_wr_);
        if (pty_slave_ >= 0) ::close(pty_slave_);
        throw;
    }
}

KissServer::~KissServer() {
    for (auto &c : clients_) ::close(c->fd);
    for (int fd : listeners_) ::close(fd);
    if (pty_slave_ >= 0) ::close(pty_slave_);
    ::close(wake_rd_);
    ::close(wake_wr_);
}

void KissServer::wake() {
    const char b = 1;
    // A full pipe already guarantees a wake-up.
    [[maybe_unused]] auto n = ::write(wake_wr_, &b, 1);
}

void KissServer::broadcast(std::span<const uint8_t> payload) {
    {
        std::lock_guard g(pending_mutex_);
        pending_.push_back(kiss::encode(0, kiss::data, payload));
    }
    // Woken only after the push: a byte drained before the frame was queued would leave the frame
    // waiting for the next time-out or event.
    wake();
}

KissServer::Counts KissServer::counts() const {
    std::lock_guard g(published_mutex_);
    return published_;
}

// Includes the pseudo-terminal, which has an entry in clients_ like the TCP clients.
std::size_t KissServer::clients() const {
    std::lock_guard g(published_mutex_);
    return published_clients_;
}

// The figures other threads may read, taken on the polling thread.
void KissServer::publish() {
    // Each decoder keeps its own totals, so the sums are made afresh from the connected clients
    // and from what drop() saved of the departed: 3 oversize frames from those gone and 2 from one
    // still here add 5. The lock is taken only for the final copy.
    Counts c = counts_;
    c.oversize += gone_oversize_;
    c.bad_escape += gone_bad_escape_;
    for (const auto &cl : clients_) {
        c.oversize += cl->decoder.oversize();
        c.bad_escape += cl->decoder.bad_escape();
    }
    std::lock_guard g(published_mutex_);
    published_ = c;
    published_clients_ = clients_.size();
}

void KissServer::take_broadcasts() {
    std::deque<std::vector<uint8_t>> frames;
    {
        std::lock_guard g(pending_mutex_);
        // Swapping the queue out keeps the lock short, so broadcast() does not wait while frames
        // are copied to every client.
        frames.swap(pending_);
    }
    for (const auto &f : frames)
        for (auto &c : clients_) {
            // Only unwritten bytes count, not the written ones still lying before out_pos. With
            // 262000 waiting, a frame of 200 makes 262200, over the limit of 262144.
            if (c->out.size() - c->out_pos + f.size() > max_client_backlog) {
                if (c->is_pty) {
                    c->out.clear();
                    c->out_pos = 0;
                    ++counts_.dropped_slow;
                }
                // A TCP client this far behind is dropped in poll_once.
            }
            // Appended even past the limit: for a TCP client the excess makes write_to() return
            // false, unless the socket takes enough of it first.
            c->out.insert(c->out.end(), f.begin(), f.end());
        }
}

// A full house gives the slot of its longest silent client to a newcomer,
// provided that client has been silent for the idle time-out: connections
// that only hold a slot cannot lock everyone out for ever, and an
// application that only listens is disturbed only when its slot is wanted.
bool KissServer::make_room(const std::string &newcomer) {
    using namespace std::chrono;
    // The limit is for TCP clients alone, so the pseudo-terminal's permanent entry is taken off.
    const std::size_t tcp_clients = clients_.size() - (pty_path_.empty() ? 0 : 1);
    if (tcp_clients < max_clients_) return true;
    const auto now = steady_clock::now();
    // Stays empty if there is no TCP client at all, as with a limit of 0; the newcomer is then
    // refused. Between equally silent clients the earlier entry is chosen.
    std::optional<std::size_t> quietest;
    for (std::size_t i = 0; i < clients_.size(); ++i)
        if (!clients_[i]->is_pty &&
            (!quietest || clients_[i]->last_heard < clients_[*quietest]->last_heard))
            quietest = i;
    const auto silent = quietest ? now - clients_[*quietest]->last_heard : nanoseconds(0);
    if (quietest && idle_timeout_ > milliseconds(0) && silent >= idle_timeout_) {
        ++counts_.dropped_idle;
        // This shifts the later indices, which poll_once() no longer needs by the time it accepts
        // newcomers.
        drop(*quietest,
             ("dropped: silent for " + std::to_string(duration_cast<seconds>(silent).count()) +
              " s, its slot went to " + newcomer)
                 .c_str());
        return true;
    }
    char why[160];
    if (idle_timeout_ > milliseconds(0))
        std::snprintf(why, sizeof why,
                      "%zu clients connected (--max-clients), none silent for %.1f s yet "
                      "(--idle-timeout)",
                      tcp_clients, duration<double>(idle_timeout_).count());
    else
        std::snprintf(why, sizeof why,
                      "%zu clients connected (--max-clients), idle ones are kept "
                      "(--idle-timeout 0)",
                      tcp_clients);
    log_.report("refused", "refused " + newcomer + ": " + std::string(why));
    return false;
}

void KissServer::accept_from(int listen_fd) {
    // Ends only when accept4() fails, so the listening socket must be non-blocking, or an empty
    // queue would hold up every client.
    for (;;) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const std::string name = peer_name(sa);
        if (!make_room(name)) {
            ::close(fd);
            ++counts_.refused;
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->name = name;
        // The silence clock starts at connection, so a newcomer has the full idle time-out before
        // its slot can be given away.
        c->last_heard = std::chrono::steady_clock::now();
        log_.report("connected", "client " + c->name + " connected");
        clients_.push_back(std::move(c));
        ++counts_.accepted;
    }
}

bool KissServer::read_from(Client &c, const std::function<void(const kiss::Frame &)> &on_frame) {
    uint8_t buf[read_chunk];
    // The limit is tested before each read, so after short reads a turn can pass 16384 bytes, by
    // less than one chunk.
    for (std::size_t taken = 0; taken < read_per_turn;) {
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            c.last_heard = std::chrono::steady_clock::now();
            c.decoder.feed(std::span(buf, static_cast<std::size_t>(n)), on_frame);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        // The pseudo-terminal reports EIO between two users of its slave side;
        // it stays ours.
        return c.is_pty;
    }
    return true;  // more waiting: poll() reports it again next turn
}

// Returns false when a TCP client is to be dropped: the send failed, or too much is still waiting
// after it. The pseudo-terminal is kept in either case.
bool KissServer::write_to(Client &c) {
    while (c.out_pos < c.out.size()) {
        // MSG_NOSIGNAL keeps a client that has closed its end from raising SIGPIPE here. send()
        // works on sockets only, hence write() for the pseudo-terminal.
        const ssize_t n =
            c.is_pty
                ? ::write(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos)
                : ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_pos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        return c.is_pty;
    }
    // poll_once() asks for POLLOUT whenever out is not empty, so a buffer that is written out but
    // not cleared would make poll() return at once, over and over.
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
    } else if (c.out_pos > max_client_backlog / 2) {
        // The written front is cut off only beyond 131072 bytes, which saves moving the rest after
        // every partial write. Without the cut, the buffer of a client that never quite catches up
        // would keep growing.
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_pos));
        c.out_pos = 0;
    }
    return c.is_pty || c.out.size() - c.out_pos <= max_client_backlog;
}

void KissServer::drop(std::size_t index, const char *why) {
    Client &c = *clients_[index];
    log_.report("disconnected", "client " + c.name + " " + why);
    // Saved before the decoder goes with its client, or the published totals would fall.
    gone_oversize_ += c.decoder.oversize();
    gone_bad_escape_ += c.decoder.bad_escape();
    ::close(c.fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

void KissServer::poll_once(int timeout_ms,
                           const std::function<void(const kiss::Frame &)> &on_frame) {
    log_.tick();
    take_broadcasts();
    // Walked from the end, because drop() shifts only the entries behind i, and those have been
    // dealt with.
    for (std::size_t i = clients_.size(); i-- > 0;)
        if (!clients_[i]->out.empty() && !write_to(*clients_[i])) {
            ++counts_.dropped_slow;
            drop(i, "dropped: not reading its frames");
        }

    // The order is the wake pipe, the listeners, then the clients: with two listeners, client i is
    // at 3 + i. No client may be added or removed between here and the loop that reads the
    // results.
    std::vector<pollfd> fds;
    fds.push_back({wake_rd_, POLLIN, 0});
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    const std::size_t first_client = fds.size();
    for (const auto &c : clients_)
        fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    // A failed poll(), such as one interrupted by a signal, ends the turn like a time-out, as
    // there are no results to act on.
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) {
        publish();
        return;
    }

    if (fds[0].revents != 0) {
        // Emptied completely, or the next poll() would return at once. The frames behind the
        // wake-up are taken at the start of the next call.
        char sink[64];
        while (::read(wake_rd_, sink, sizeof sink) > 0) {}
    }
    // Clients first (their indices match fds), newcomers after.
    for (std::size_t i = clients_.size(); i-- > 0;) {
        const short ev = fds[first_client + i].revents;
        if (ev == 0) continue;
        Client &c = *clients_[i];
        bool keep = true;
        // A hang-up or error is also settled by reading, so that input sent just before the close
        // is still decoded.
        if (ev & (POLLIN | POLLHUP | POLLERR)) keep = read_from(c, on_frame);
        if (keep && (ev & POLLOUT)) keep = write_to(c);
        if (!keep) drop(i, "disconnected");
    }
    for (std::size_t l = 0; l < listeners_.size(); ++l)
        if (fds[1 + l].revents & POLLIN) accept_from(listeners_[l]);
    publish();
}

}  // namespace chorus
