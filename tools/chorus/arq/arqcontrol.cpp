#include "arq/arqcontrol.h"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

namespace chorus::arq {

namespace {

// "WORD rest" split at the first space; the word upper-cased.
std::pair<std::string, std::string> split(const std::string &line) {
    const auto sp = line.find(' ');
    std::string word = line.substr(0, sp);
    for (char &c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    return {word, rest};
}

}  // namespace

// Every client hears every event and commands are few: a full house
// refuses newcomers rather than drop a quiet client, and says so to them.
ControlServer::ControlServer(const ControlOptions &o)
    : clients_(listen_tcp(o.bind, o.port, "arq control"),
               {.max_clients = o.max_clients,
                .idle_timeout = std::chrono::milliseconds(0),
                .label = "control client",
                .what = "arq control"},
               {.make = [] { return std::make_unique<Client>(); },
                .refuse =
                    [](int fd, const std::string &, std::size_t) {
                        const char full[] = "ERROR too many clients\n";
                        (void)!::write(fd, full, sizeof full - 1);
                    },
                .gone = nullptr},
               nullptr) {}

void ControlServer::send_line(TcpClient &c, const std::string &line) {
    const std::string out = line + "\n";
    clients_.queue(c, std::span(reinterpret_cast<const uint8_t *>(out.data()), out.size()));
}

bool ControlServer::read_lines(Client &c, std::span<const uint8_t> bytes,
                               const LineHandler &on_line) {
    c.in.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
        std::string line = c.in.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > max_line) break;
        c.in.erase(0, nl + 1);
        for (const auto &r : on_line(line)) send_line(c, r);
    }
    // Room for the longest line and its CR, still waiting for the LF.
    if (c.in.size() <= max_line + 1) return true;
    send_line(c, "ERROR line too long");
    return false;
}

void ControlServer::poll(const LineHandler &on_line) {
    clients_.poll_once(0, [&](TcpClient &c, std::span<const uint8_t> bytes) {
        return read_lines(static_cast<Client &>(c), bytes, on_line);
    });
}

void ControlServer::broadcast(const std::string &line) {
    for (const auto &c : clients_.all()) send_line(*c, line);
    clients_.flush();
}

ControlledEnd::ControlledEnd(Options setup, Listener &listener)
    : s_(std::move(setup)), listener_(listener) {}

LinkEnd &ControlledEnd::active() {
    if (caller_ && !caller_->finished()) return *caller_;
    return listener_;
}

std::vector<std::string> ControlledEnd::command(const std::string &line, double now) {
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
        if (!queue_.empty()) start_call(now);
        return {"OK peer " + peer_};
    }
    if (word == "SEND") {
        if (rest.empty()) return {"ERROR SEND needs a file"};
        try {
            queue_.push_back({std::filesystem::path(rest).filename().string(), s_.read(rest)});
        } catch (const std::exception &e) {
            return {std::string("ERROR ") + e.what()};
        }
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
        caller_->hang_up(now);
        return {"OK hanging up"};
    }
    return {"ERROR unknown command '" + word + "' (STATUS, CONNECT, SEND, RECEIVE, DISCONNECT)"};
}

void ControlledEnd::start_call(double now) {
    CallerOptions c;
    c.call = s_.call;
    c.to = peer_;
    c.session = static_cast<uint16_t>(std::random_device{}());
    c.timing = s_.timing;
    c.block = s_.block;
    caller_ = std::make_unique<Caller>(c, std::move(queue_), s_.log);
    queue_.clear();
    caller_->start(now);
    if (s_.event) s_.event("EVENT CALLING " + peer_);
}

void ControlledEnd::finish_call() {
    for (const auto &r : caller_->reports())
        if (s_.event) s_.event("EVENT SENT " + report_line(r));
    if (s_.event)
        s_.event(std::string("EVENT CALL ENDED ") +
                 (caller_->succeeded() ? "complete" : "given up: " + caller_->failure()));
    caller_.reset();
}

void ControlledEnd::on_frame(std::span<const uint8_t> payload, double now, double carrier_since) {
    active().on_frame(payload, now, carrier_since);
}

void ControlledEnd::on_heard(const Heard &h, double now) {
    active().on_heard(h, now);
}

void ControlledEnd::on_tick(double now, bool busy) {
    active().on_tick(now, busy);
    if (caller_ && caller_->finished()) finish_call();
    const auto &stored = listener_.stored();
    for (; stored_seen_ < stored.size(); ++stored_seen_)
        if (s_.event) s_.event("EVENT RECEIVED " + stored[stored_seen_]);
    if (!queue_.empty() && !peer_.empty() && !calling() && !listener_.in_session()) start_call(now);
}

void ControlledEnd::on_sent(double now) {
    active().on_sent(now);
}

std::optional<Transmission> ControlledEnd::next_transmission() {
    return active().next_transmission();
}

}  // namespace chorus::arq
