/*
 * Serves KISS frames to TCP clients and, if asked, to a pseudo-terminal. One thread calls
 * poll_once(), which moves waiting broadcasts into the clients' output queues, lets TcpClients do
 * the socket work while each client's decoder turns input into frames, and then publishes the
 * counts. Other threads touch only pending_ and the published figures, each behind its own mutex;
 * clients_ and the decoders belong to the polling thread.
 */
#include "tnc/kissserver.h"
#include "base/error.h"
#include "base/logline.h"
#include "base/tcplisten.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace chorus {

namespace {

RateLimitedLog::Output log_output(const KissServerOptions &o) {
    if (o.log) return o.log;
    return [](const std::string &line) { log_line("chorus tnc: %s", line.c_str()); };
}

Error sys_error(const std::string &what) {
    return Error("tnc: " + what + ": " + std::strerror(errno));
}

}  // namespace

// log_ is declared before clients_ and so is built first, which matters because clients_ receives
// its address. The casts to Client in this class rely on make creating that type.
KissServer::KissServer(const KissServerOptions &o)
    : idle_timeout_(o.idle_timeout),
      log_(log_output(o)),
      clients_(listen_tcp(o.bind, o.port, "tnc: KISS"),
               {.max_clients = o.max_clients,
                .idle_timeout = o.idle_timeout,
                .label = "client",
                .what = "tnc"},
               {.make = [] { return std::make_unique<Client>(); },
                .refuse = [this](int, const std::string &newcomer,
                                 std::size_t connected) { refuse(newcomer, connected); },
                .gone =
                    [this](TcpClient &c) {
                        // A decoder's counts vanish with its client, so they are added to the
                        // running totals here; otherwise the published figures would fall when a
                        // client leaves.
                        const auto &d = static_cast<Client &>(c).decoder;
                        gone_oversize_ += d.oversize();
                        gone_bad_escape_ += d.bad_escape();
                    }},
               &log_) {
    if (o.pty) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave can be opened only after grantpt() and unlockpt(). If the constructor throws,
        // the destructor does not run, so the failure paths close the descriptors themselves.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            if (master >= 0) ::close(master);
            throw sys_error("pseudo-terminal");
        }
        // ptsname() may return a static buffer, so the path is copied into a string right away.
        pty_path_ = ptsname(master);
        pty_slave_ = ::open(pty_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (pty_slave_ < 0 || tcgetattr(pty_slave_, &t) != 0) {
            ::close(master);
            if (pty_slave_ >= 0) ::close(pty_slave_);
            throw sys_error("pseudo-terminal " + pty_path_);
        }
        // Raw: KISS is binary, and an echo would hand our frames back to us.
        cfmakeraw(&t);
        tcsetattr(pty_slave_, TCSANOW, &t);
        // A blocking master could stall the polling thread, and every client with it.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        clients_.add_terminal(master, pty_path_);
    }
    // Gives counts() and clients() valid figures before the first poll_once().
    publish();
}

KissServer::~KissServer() {
    if (pty_slave_ >= 0) ::close(pty_slave_);
}

void KissServer::wake() {
    clients_.wake();
}

void KissServer::broadcast(std::span<const uint8_t> payload) {
    {
        std::lock_guard g(pending_mutex_);
        // Encoded once here, so every client is queued the same bytes. The lock is released before
        // wake(), so the polling thread does not wake up only to wait for it.
        pending_.push_back(kiss::encode(0, kiss::data, payload));
    }
    wake();
}

KissServer::Counts KissServer::counts() const {
    std::lock_guard g(published_mutex_);
    return published_;
}

std::size_t KissServer::clients() const {
    std::lock_guard g(published_mutex_);
    return published_clients_;
}

// The figures other threads may read, taken on the polling thread.
void KissServer::publish() {
    const TcpClients::Counts &t = clients_.counts();
    Counts c{.accepted = t.accepted,
             .refused = t.refused,
             .dropped_slow = t.dropped_slow,
             .dropped_idle = t.dropped_idle,
             .oversize = gone_oversize_,
             .bad_escape = gone_bad_escape_};
    // Totals are those of departed clients plus the live decoders: 3 oversized frames from clients
    // now gone and 2 and 1 from two connected ones publish as 6.
    for (const auto &cl : clients_.all()) {
        const auto &d = static_cast<const Client &>(*cl).decoder;
        c.oversize += d.oversize();
        c.bad_escape += d.bad_escape();
    }
    // The sums are built without the lock, which is held only to copy them, so readers see one
    // consistent set and wait briefly.
    std::lock_guard g(published_mutex_);
    published_ = c;
    published_clients_ = clients_.all().size();
}

void KissServer::take_broadcasts() {
    std::deque<std::vector<uint8_t>> frames;
    {
        std::lock_guard g(pending_mutex_);
        // Swapping empties pending_ in one step, so broadcast() never waits while frames are
        // queued to clients. Order is kept.
        frames.swap(pending_);
    }
    for (const auto &f : frames)
        for (const auto &c : clients_.all()) clients_.queue(*c, f);
}

void KissServer::refuse(const std::string &newcomer, std::size_t connected) {
    using namespace std::chrono;
    char why[160];
    // The reason depends on the time-out: 120000 ms prints as "120.0 s", while zero means silent
    // clients are never displaced and the message says so.
    if (idle_timeout_ > milliseconds(0))
        std::snprintf(why, sizeof why,
                      "%zu clients connected (--max-clients), none silent for %.1f s yet "
                      "(--idle-timeout)",
                      connected, duration<double>(idle_timeout_).count());
    else
        std::snprintf(why, sizeof why,
                      "%zu clients connected (--max-clients), idle ones are kept "
                      "(--idle-timeout 0)",
                      connected);
    log_.report("refused", "refused " + newcomer + ": " + std::string(why));
}

void KissServer::poll_once(int timeout_ms,
                           const std::function<void(const kiss::Frame &)> &on_frame) {
    log_.tick();
    // Must come before the wait, so that frames handed over since the last round are already
    // queued when the sockets are served.
    take_broadcasts();
    clients_.poll_once(timeout_ms, [&on_frame](TcpClient &c, std::span<const uint8_t> bytes) {
        static_cast<Client &>(c).decoder.feed(bytes, on_frame);
        // True whatever the bytes held: damaged frames are counted by the decoder and do not end
        // the connection from here.
        return true;
    });
    publish();
}

}  // namespace chorus
