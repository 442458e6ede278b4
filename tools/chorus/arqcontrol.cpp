/*
 * Runs a line-based TCP control port and the desk that answers its commands while files are sent
 * and received. ControlServer gathers bytes into lines, passes each one to the callback given to
 * poll() and sends back the replies; it knows nothing of Desk, which parses such lines. Desk holds
 * a queue of files and at most one caller, and passes frames, ticks and transmissions to that
 * caller while it is unfinished, otherwise to the listener. Both move on only when called: poll()
 * looks at the sockets without waiting, and on_tick() ends calls, announces files and starts the
 * next call.
 */
#include "arqcontrol.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace chorus::arq {

namespace {

// The old flags are read first so that O_NONBLOCK is added to them instead of replacing them.
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// "WORD rest" split at the first space; the word upper-cased.
std::pair<std::string, std::string> split(const std::string &line) {
    // With no space, sp is npos, so the whole line becomes the word and rest stays empty. Spaces
    // inside rest survive, so "send my file " gives "SEND" and "my file".
    const auto sp = line.find(' ');
    std::string word = line.substr(0, sp);
    for (char &c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    return {word, rest};
}

}  // namespace

ControlServer::ControlServer(const ControlOptions &o) : max_clients_(o.max_clients) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With a null host AI_PASSIVE yields the wildcard address, so "any" or an empty bind listens
    // on all interfaces.
    hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    const char *host = o.bind == "any" || o.bind.empty() ? nullptr : o.bind.c_str();
    const int gai = getaddrinfo(host, std::to_string(o.port).c_str(), &hints, &res);
    if (gai != 0)
        throw std::runtime_error("arq control: cannot listen on '" + o.bind +
                                 "': " + gai_strerror(gai));
    std::string failure = "no usable address";
    // The first address that can be bound wins; failure keeps the last bind or listen error for
    // the message if none can.
    for (addrinfo *a = res; a != nullptr && listener_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        // Lets a restarted program bind again while old connections on the port are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
            // Taken before close(), which may overwrite errno.
            failure = std::strerror(errno);
            ::close(fd);
            continue;
        }
        listener_ = fd;
    }
    freeaddrinfo(res);
    if (listener_ < 0)
        throw std::runtime_error("arq control: cannot listen on " + o.bind + " port " +
                                 std::to_string(o.port) + ": " + failure);
    set_nonblocking(listener_);
    // The port is read back from the socket because port 0 lets the system pick one.
    // NI_NUMERICSERV gives digits instead of a service name, as stoi() needs.
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len);
    char port[16];
    getnameinfo(reinterpret_cast<sockaddr *>(&sa), len, nullptr, 0, port, sizeof port,
                NI_NUMERICSERV);
    port_ = static_cast<uint16_t>(std::stoi(port));
}

ControlServer::~ControlServer() {
    for (auto &c : clients_) ::close(c.fd);
    if (listener_ >= 0) ::close(listener_);
}

// Erasing moves the later clients down by one, so a loop must not advance its index after a drop,
// and references into clients_ no longer hold.
void ControlServer::drop(std::size_t i) {
    ::close(clients_[i].fd);
    clients_.erase(clients_.begin() + static_cast<long>(i));
}

void ControlServer::poll(
    const std::function<std::vector<std::string>(const std::string &line)> &on_line) {
    // Takes all waiting connections until accept4() fails, normally because none is left. The
    // flags are given here since on Linux an accepted socket does not inherit O_NONBLOCK from the
    // listener.
    for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        if (clients_.size() >= max_clients_) {
            const char full[] = "ERROR too many clients\n";
            (void)!::write(fd, full, sizeof full - 1);
            ::close(fd);
            continue;
        }
        clients_.push_back({fd, {}});
    }
    for (std::size_t i = 0; i < clients_.size();) {
        char buf[512];
        // One read of up to 512 bytes per client and pass, so a busy client cannot starve the
        // others; the rest waits for the next poll().
        const ssize_t n = ::read(clients_[i].fd, buf, sizeof buf);
        // Zero means that the peer closed its side; EAGAIN only means that nothing has arrived
        // yet.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            drop(i);
            continue;
        }
        bool dropped = false;
        if (n > 0) {
            std::string &in = clients_[i].in;
            in.append(buf, static_cast<std::size_t>(n));
            // dropped is tested first because drop() erases the client that in refers to.
            for (std::size_t nl; !dropped && (nl = in.find('\n')) != std::string::npos;) {
                std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string out;
                for (const auto &r : on_line(line)) out += r + "\n";
                // A failed send drops the client, also when its socket buffer is full, so one that
                // stops reading does not hold up the loop. MSG_NOSIGNAL keeps a closed connection
                // from raising SIGPIPE.
                if (::send(clients_[i].fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                    drop(i);
                    dropped = true;
                }
            }
            // Complete lines are gone by now, so this bounds the unfinished one left in the
            // buffer.
            if (!dropped && in.size() > max_line) {
                const char longline[] = "ERROR line too long\n";
                (void)!::send(clients_[i].fd, longline, sizeof longline - 1, MSG_NOSIGNAL);
                drop(i);
                dropped = true;
            }
        }
        if (!dropped) ++i;
    }
}

void ControlServer::broadcast(const std::string &line) {
    const std::string out = line + "\n";
    for (std::size_t i = 0; i < clients_.size();) {
        if (::send(clients_[i].fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
            drop(i);
        else
            ++i;
    }
}

Desk::Desk(Setup setup, Listener &listener) : s_(std::move(setup)), listener_(listener) {}

// A finished caller no longer counts, even before finish_call() has removed it.
End &Desk::active() {
    if (caller_ && !caller_->finished()) return *caller_;
    return listener_;
}

std::vector<std::string> Desk::command(const std::string &line, double now) {
    const auto [word, rest] = split(line);
    if (word == "STATUS") {
        if (calling())
            return {"OK calling " + peer_ + ", " + std::to_string(queue_.size()) + " files queued"};
        if (listener_.in_session()) return {"OK in a session with " + listener_.peer()};
        return {"OK listening" + (peer_.empty() ? std::string() : ", peer " + peer_) + ", " +
                std::to_string(queue_.size()) + " files queued"};
    }
    if (word == "CONNECT") {
        const auto call = normal_call(rest);
        if (!call) return {"ERROR not a call sign: '" + rest + "'"};
        if (calling()) return {"ERROR calling " + peer_ + " already"};
        peer_ = *call;
        // Without files CONNECT only records the peer; the next SEND can then start the call.
        if (!queue_.empty()) start_call(now);
        return {"OK peer " + peer_};
    }
    if (word == "SEND") {
        if (rest.empty()) return {"ERROR SEND needs a file"};
        try {
            // The contents are read now, so later changes to the file do not matter, and only the
            // name without its folder is kept. If reading throws, the queue is unchanged.
            queue_.push_back({std::filesystem::path(rest).filename().string(), s_.read(rest)});
        } catch (const std::exception &e) {
            return {std::string("ERROR ") + e.what()};
        }
        // Copied before start_call(), which empties the queue.
        const std::string name = queue_.back().name;
        if (!peer_.empty() && !calling() && !listener_.in_session()) start_call(now);
        return {"OK queued " + name};
    }
    if (word == "RECEIVE") {
        std::vector<std::string> out;
        for (const auto &name : listener_.stored()) out.push_back("RECEIVED " + name);
        out.push_back("OK " + std::to_string(listener_.stored().size()) + " files received");
        return out;
    }
    if (word == "DISCONNECT") {
        if (!calling()) return {"ERROR no call in progress"};
        // The caller stays in place until it reports itself finished; on_tick() then announces the
        // end.
        caller_->hang_up(now);
        return {"OK hanging up"};
    }
    return {"ERROR unknown command '" + word + "' (STATUS, CONNECT, SEND, RECEIVE, DISCONNECT)"};
}

void Desk::start_call(double now) {
    CallerConfig c;
    c.call = s_.call;
    c.to = peer_;
    c.session = static_cast<uint16_t>(std::random_device{}());
    c.timing = s_.timing;
    c.block = s_.block;
    // The call takes the whole queue; files added later wait for the next call. A moved-from
    // container has no specified contents, hence the clear().
    caller_ = std::make_unique<Caller>(c, std::move(queue_), s_.log);
    queue_.clear();
    caller_->start(now);
    if (s_.event) s_.event("EVENT CALLING " + peer_);
}

// Needs a caller. The reports and the outcome are read from it, so it is released last.
void Desk::finish_call() {
    for (const auto &r : caller_->reports())
        if (s_.event) s_.event("EVENT SENT " + report_line(r));
    if (s_.event)
        s_.event(std::string("EVENT CALL ENDED ") +
                 (caller_->succeeded() ? "complete" : "given up: " + caller_->failure()));
    caller_.reset();
}

void Desk::on_frame(std::span<const uint8_t> payload, double now, double carrier_since) {
    active().on_frame(payload, now, carrier_since);
}

void Desk::on_heard(const Heard &h, double now) {
    active().on_heard(h, now);
}

void Desk::on_tick(double now, bool busy) {
    active().on_tick(now, busy);
    // Done before the queue is looked at, so that a following call can start in this same tick.
    if (caller_ && caller_->finished()) finish_call();
    const auto &stored = listener_.stored();
    // stored_seen_ counts the files already announced: with 2 seen and 5 stored, entries 2, 3 and
    // 4 are told. It advances without an event handler too.
    for (; stored_seen_ < stored.size(); ++stored_seen_)
        if (s_.event) s_.event("EVENT RECEIVED " + stored[stored_seen_]);
    // Picks up files that were queued during a call or a session.
    if (!queue_.empty() && !peer_.empty() && !calling() && !listener_.in_session()) start_call(now);
}

void Desk::on_sent(double now) {
    active().on_sent(now);
}

std::optional<Transmission> Desk::next_transmission() {
    return active().next_transmission();
}

}  // namespace chorus::arq
