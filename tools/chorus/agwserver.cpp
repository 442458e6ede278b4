/*
 * Serves AGW clients over TCP from a single poll loop. Frames heard or sent on the radio enter
 * through received() and sent(), wait in pending_ under pending_mutex_, and a byte in the wake
 * pipe ends the poll early. poll_once() encodes them into the clients' out buffers, writes what
 * the sockets take, then reads requests and accepts newcomers. Requests pass through the client's
 * decoder to serve(), which queues an answer or hands a frame to the transmit hook. Only pending_
 * is locked, so all work on clients_ belongs to the thread that calls poll_once().
 */
#include "agwserver.h"
#include "tcplisten.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace chorus {

namespace {

using namespace std::chrono;

// As for KISS clients: about 200 full-size frames behind, a client is gone.
constexpr std::size_t max_client_backlog = 256 * 1024;
constexpr std::size_t read_chunk = 4096;
// A new read starts only below 16384 bytes, so one busy client cannot hold up the others. What is
// left in the socket makes the next poll return at once.
constexpr std::size_t read_per_turn = 4 * read_chunk;

// What 'R' answers: this interface's own revision, not any other program's.
constexpr uint32_t version_major = 2000;
constexpr uint32_t version_minor = 1;
// 'g': no traffic-level figure; the frames one transmission takes.
constexpr uint8_t traffic_level_unknown = 0xFF;
constexpr uint8_t max_frames_per_transmission = 7;

// Lowest byte first, whatever the host's byte order: 2000 (0x7D0) becomes D0 07 00 00.
void append_le32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Clamps instead of wrapping: a delay of 3000 ms is 300 in tens of milliseconds and goes out as
// 255, where a plain cast would give 44.
uint8_t byte_of(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

std::string clock_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char s[16];
    std::strftime(s, sizeof s, "%H:%M:%S", &tm);
    return s;
}

// The kind byte of an unknown request is the client's choice, so it is made printable before it
// goes into the log.
std::string shown(const std::string &s) {
    return ax25::printable({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
}

}  // namespace

// log_ is built from the member hooks_, because the parameter has been moved from by then. This
// needs hooks_ declared before log_ in the class.
AgwServer::AgwServer(const AgwServerOptions &o, Hooks hooks)
    : options_(o), hooks_(std::move(hooks)), log_(hooks_.log) {
    int p[2];
    // Both ends are non-blocking: wake() must not stall the caller on a full pipe, and the
    // draining loop in poll_once() ends when the pipe is empty.
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("tnc: AGW: pipe: ") + std::strerror(errno));
    wake_rd_ = p[0];
    wake_wr_ = p[1];
    // A constructor that throws gets no destructor call, so the pipe has to be closed here by
    // hand.
    try {
        Listeners l = listen_tcp(o.bind, o.port, "AGW");
        listeners_ = std::move(l.fds);
        port_ = l.port;
    } catch (const std::exception &e) {
        ::close(wake_rd_);
        ::close(wake_wr_);
        // Port 8000 is taken by many programs: say how to get out of the way.
        throw std::runtime_error(std::string(e.what()) +
                                 " (--agw-port picks another port, 0 none)");
    }
}

// Takes no lock: received() and sent() must not be called any more, or wake() would write to a
// closed descriptor.
AgwServer::~AgwServer() {
    for (auto &c : clients_) ::close(c->fd);
    for (int fd : listeners_) ::close(fd);
    ::close(wake_rd_);
    ::close(wake_wr_);
}

void AgwServer::wake() {
    const char b = 1;
    // The result can be ignored: if the pipe is full, unread bytes are already there to end the
    // poll.
    [[maybe_unused]] auto n = ::write(wake_wr_, &b, 1);
}

void AgwServer::received(std::span<const uint8_t> frame) {
    push(frame, false);
}

void AgwServer::sent(std::span<const uint8_t> frame) {
    push(frame, true);
}

void AgwServer::push(std::span<const uint8_t> frame, bool sent) {
    {
        std::lock_guard g(pending_mutex_);
        // The frame is copied because the span only borrows it, and the time is taken now, so that
        // monitors show when it was heard and not when the loop got to it.
        pending_.push_back({{frame.begin(), frame.end()}, sent, clock_now()});
    }
    // Only after the frame is queued. The other way round, the loop could use up the byte, find
    // nothing and sleep through its timeout with the frame waiting.
    wake();
}

void AgwServer::take_heard() {
    std::deque<Heard> heard;
    {
        // The swap is all that happens under the lock; encoding and copying to the clients do not
        // hold up the threads that push.
        std::lock_guard g(pending_mutex_);
        heard.swap(pending_);
    }
    for (const auto &h : heard) {
        const auto monitored = agw::monitor_message(h.frame, h.sent, h.clock);
        const auto monitor_bytes = monitored ? agw::encode(*monitored) : std::vector<uint8_t>{};
        // Raw monitoring covers received frames only: for a sent one the buffer stays empty and
        // the insert below adds nothing.
        const auto raw_bytes =
            h.sent ? std::vector<uint8_t>{} : agw::encode(agw::raw_message(h.frame));
        for (auto &c : clients_) {
            if (c->monitor) c->out.insert(c->out.end(), monitor_bytes.begin(), monitor_bytes.end());
            if (c->raw) c->out.insert(c->out.end(), raw_bytes.begin(), raw_bytes.end());
        }
    }
}

// Lets a newcomer in if a slot is free or the quietest client has been silent for idle_timeout; a
// timeout of 0 turns eviction off. Only bytes read from a client renew last_heard, so one that
// just listens to monitored frames counts as silent. A drop shifts the indices of clients_, so
// this must not run inside a loop over them.
bool AgwServer::make_room(const std::string &newcomer) {
    if (clients_.size() < options_.max_clients) return true;
    const auto now = steady_clock::now();
    std::size_t quietest = 0;
    for (std::size_t i = 1; i < clients_.size(); ++i)
        if (clients_[i]->last_heard < clients_[quietest]->last_heard) quietest = i;
    const auto silent = now - clients_[quietest]->last_heard;
    if (options_.idle_timeout > milliseconds(0) && silent >= options_.idle_timeout) {
        drop(quietest, "dropped: silent for " +
                           std::to_string(duration_cast<seconds>(silent).count()) +
                           " s, its slot went to " + newcomer);
        return true;
    }
    log_.report("refused", "AGW: refused " + newcomer + ": " + std::to_string(clients_.size()) +
                               " clients connected (--max-clients), none idle (--idle-timeout)");
    return false;
}

void AgwServer::accept_from(int listen_fd) {
    for (;;) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Any failure ends the loop, normally an empty queue. This relies on a non-blocking
        // listener; a blocking one would stop the whole server here.
        if (fd < 0) return;
        const std::string name = peer_name(sa);
        if (!make_room(name)) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->name = name;
        c->last_heard = steady_clock::now();
        log_.report("connected", "AGW client " + name + " connected");
        clients_.push_back(std::move(c));
    }
}

// Returns false when the client is to be dropped: end of stream, a read error or an oversize
// message. Answers are only queued here; poll_once() writes them.
bool AgwServer::read_from(Client &c) {
    uint8_t buf[read_chunk];
    for (std::size_t taken = 0; taken < read_per_turn;) {
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            c.last_heard = steady_clock::now();
            const bool ok = c.decoder.feed(std::span(buf, static_cast<std::size_t>(n)),
                                           [&](const agw::Message &m) { serve(c, m); });
            if (!ok) {
                log_.report("oversize", "AGW client " + c.name + " announced a message over " +
                                            std::to_string(agw::max_data) + " bytes");
                return false;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
    return true;
}

bool AgwServer::write_to(Client &c) {
    while (c.out_pos < c.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the process.
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_pos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        return false;
    }
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
    } else if (c.out_pos > max_client_backlog / 2) {
        // Sent bytes are cut off only once more than 131072 have piled up, so the remainder is not
        // moved after each partial send.
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_pos));
        c.out_pos = 0;
    }
    // Judged after sending what the socket would take: 262144 unsent bytes are still accepted, one
    // more and the caller drops the client.
    return c.out.size() - c.out_pos <= max_client_backlog;
}

// The erase destroys the client and moves later ones down by one. So c is used only before it, and
// loops that may drop run from the last index to the first.
void AgwServer::drop(std::size_t index, const std::string &why) {
    Client &c = *clients_[index];
    log_.report("disconnected", "AGW client " + c.name + " " + why);
    ::close(c.fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

void AgwServer::reply(Client &c, const agw::Message &m) {
    const auto bytes = agw::encode(m);
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
}

void AgwServer::send_frame(Client &c, std::vector<uint8_t> frame, const agw::Message &m) {
    // One radio channel: frames for other ports have nowhere to go.
    if (m.port != 0) {
        // Ports count from 0 in the message and from 1 in the log: port 1 is reported as radio
        // port 2.
        log_.report("other port", "AGW client " + c.name + ": no radio port " +
                                      std::to_string(m.port + 1) + ", frame dropped");
        return;
    }
    if (frame.empty()) return;
    if (!hooks_.transmit(std::move(frame)))
        log_.report("queue full", "transmit queue full (" +
                                      std::to_string(ChannelAccess::max_queue) +
                                      " frames), frame dropped");
}

void AgwServer::serve(Client &c, const agw::Message &m) {
    agw::Message r;
    // The answer repeats the request's port and kind; the cases below add only what differs.
    r.port = m.port;
    r.kind = m.kind;
    switch (m.kind) {
        case 'R':
            append_le32(r.data, version_major);
            append_le32(r.data, version_minor);
            reply(c, r);
            return;
        case 'G': {
            // One port, in line with send_frame(), which accepts port 0 only. The text is closed
            // by a zero byte.
            const std::string ports = "1;Port1 chorus sound-card modem;";
            r.data.assign(ports.begin(), ports.end());
            r.data.push_back(0);
            reply(c, r);
            return;
        }
        case 'g': {
            const TncParams p = hooks_.params();
            r.data = {0,
                      traffic_level_unknown,
                      byte_of(p.txdelay_ms / 10),
                      byte_of(p.txtail_ms / 10),
                      byte_of(p.persistence),
                      byte_of(p.slottime_ms / 10),
                      max_frames_per_transmission,
                      0};            // connections: none, connected mode is not offered
            append_le32(r.data, 0);  // bytes received in the last two minutes: not kept
            reply(c, r);
            return;
        }
        case 'X': {
            r.call_from = m.call_from;
            bool taken = false;
            // The search includes the asking client, so registering the same call twice answers 0
            // the second time. Calls live in the Client and become free when it is dropped.
            for (const auto &other : clients_) taken = taken || other->calls.count(m.call_from);
            const bool ok = ax25::parse_address(m.call_from) && !taken;
            if (ok) c.calls.insert(m.call_from);
            r.data = {static_cast<uint8_t>(ok ? 1 : 0)};
            reply(c, r);
            return;
        }
        case 'x':
            c.calls.erase(m.call_from);
            return;
        case 'm':
            // A toggle without an answer: a second 'm' switches monitoring off again. 'k' does the
            // same for raw frames.
            c.monitor = !c.monitor;
            return;
        case 'k':
            c.raw = !c.raw;
            return;
        // Only the low four bits are tested: 0x00 and 0x10 pass, 0x01 is ignored without an
        // answer. The radio port is taken from the message, not from the upper four bits.
        case 'K':
            // A KISS command byte, then the frame; only data frames are sent.
            if (m.data.size() > 1 && (m.data[0] & 0x0F) == 0)
                send_frame(c, {m.data.begin() + 1, m.data.end()}, m);
            return;
        case 'M':
        case 'V': {
            std::string error;
            auto frame = agw::unproto_frame(m, error);
            if (!frame) {
                log_.report("bad unproto",
                            "AGW client " + c.name + ": unproto frame refused: " + error);
                return;
            }
            send_frame(c, std::move(*frame), m);
            return;
        }
        case 'y':
        case 'Y':
            r.call_from = m.call_from;
            r.call_to = m.call_to;
            // 'Y' counts a connection's frames; there are no connections.
            append_le32(r.data, m.kind == 'y' ? static_cast<uint32_t>(hooks_.queued()) : 0);
            reply(c, r);
            return;
        default:
            log_.report("unsupported", "AGW client " + c.name + ": request '" +
                                           shown(std::string(1, m.kind)) +
                                           "' ignored (connected mode and heard lists are "
                                           "not offered)");
            return;
    }
}

void AgwServer::poll_once(int timeout_ms) {
    log_.tick();
    take_heard();
    // Done before polling, so that a client that never becomes writable still has its backlog
    // checked as frames are added.
    for (std::size_t i = clients_.size(); i-- > 0;)
        if (!clients_[i]->out.empty() && !write_to(*clients_[i]))
            drop(i, "dropped: not reading its frames");

    std::vector<pollfd> fds;
    fds.push_back({wake_rd_, POLLIN, 0});
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    // fds holds the wake pipe, then the listeners, then the clients in the order of clients_. With
    // two listeners, client 0 is at index 3.
    const std::size_t first_client = fds.size();
    // POLLOUT only with data waiting: an idle socket is nearly always writable and would make each
    // poll return at once.
    for (const auto &c : clients_)
        fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;

    if (fds[0].revents != 0) {
        char sink[64];
        while (::read(wake_rd_, sink, sizeof sink) > 0) {}
    }
    for (std::size_t i = clients_.size(); i-- > 0;) {
        const short ev = fds[first_client + i].revents;
        if (ev == 0) continue;
        Client &c = *clients_[i];
        bool keep = true;
        // Hang-ups and errors go through read_from() too, whose read then reports the end or the
        // error.
        if (ev & (POLLIN | POLLHUP | POLLERR)) keep = read_from(c);
        if (keep && !c.out.empty()) keep = write_to(c);
        if (!keep) drop(i, "disconnected");
    }
    // Newcomers come last, because accepting can add and evict clients, and the indices into fds
    // would no longer match clients_.
    for (std::size_t l = 0; l < listeners_.size(); ++l)
        if (fds[1 + l].revents & POLLIN) accept_from(listeners_[l]);
}

}  // namespace chorus
