/*
 * Runs a station by text lines over TCP: ControlServer turns client bytes into lines and sends
 * back replies and events, while ControlledEnd acts on the lines and steers the link. command()
 * answers at once or, for a SEND whose file must first be read, returns nothing; the reply then
 * comes from answers() and the client's later lines wait for it. Files gather in queue_ until a
 * call starts, and one Caller takes them all. Frames and ticks go to that Caller until it
 * finishes, otherwise to the Listener. on_tick() has to keep running, since it closes finished
 * calls, announces stored files and starts calls for files still queued.
 */
#include "arq/arqcontrol.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/io.h"
#include "base/printable.h"

namespace chorus::arq {

namespace {

// "WORD rest" split at the first space; the word upper-cased.
std::pair<std::string, std::string> split(const std::string &line) {
    const auto sp = line.find(' ');
    std::string word = line.substr(0, sp);
    for (char &c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Only the command word changes case and only trailing spaces go: "send My file.txt " gives
    // "SEND" and "My file.txt".
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    return {word, rest};
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool looks_like_http(const std::string &line) {
    // A request line: "METHOD TARGET HTTP/1.1", or HTTP/0.9's "GET /".
    // CONNECT is a command here too; its HTTP form ends in the version.
    const auto last_space = line.rfind(' ');
    // Catches "CONNECT host:443 HTTP/1.1" but leaves "CONNECT" with a call sign alone. After a
    // trailing space the compared piece is empty, which is no match and no range error.
    if (last_space != std::string::npos && line.compare(last_space + 1, 5, "HTTP/") == 0)
        return true;
    const std::string word = line.substr(0, line.find(' '));
    for (const char *method : {"GET", "POST", "PUT", "HEAD", "OPTIONS", "DELETE", "PATCH", "TRACE"})
        if (word == method && line.size() > word.size()) return true;
    // A header field: "Host: ...", a token and a colon.
    const auto colon = line.find(':');
    // A space is no token character, so "SEND a:b" is not taken for a header field, while "Host:
    // x" is.
    return colon != std::string::npos && colon > 0 &&
           std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                       is_token_char);
}

// Every client hears every event and commands are few: a full house
// refuses newcomers rather than drop a quiet client, and says so to them.
ControlServer::ControlServer(const ControlOptions &o)
    : clients_(listen_tcp(o.bind, o.port, "arq control"),
               {.max_clients = o.max_clients,
                .idle_timeout = std::chrono::milliseconds(0),
                .label = "control client",
                .what = "arq control"},
               {.make =
                    [this] {
                        auto c = std::make_unique<Client>();
                        // The number, not the Client's address, ties a late reply to its client:
                        // if the client has left by then, answer() finds no match and sends
                        // nothing.
                        c->id = next_id_++;
                        return c;
                    },
                .refuse =
                    [](int fd, const std::string &, std::size_t) {
                        // The size less one leaves out the terminating NUL, which is no part of
                        // the line protocol.
                        const char full[] = "ERROR too many clients\n";
                        (void)!::write(fd, full, sizeof full - 1);
                    },
                .gone = nullptr},
               nullptr) {}

void ControlServer::send_line(TcpClient &c, const std::string &line) {
    const std::string out = line + "\n";
    clients_.queue(c, std::span(reinterpret_cast<const uint8_t *>(out.data()), out.size()));
}

// Takes the first whole line out of the buffer without its LF and one CR before it. An overlong
// line also gives nothing but stays in the buffer, where fault() finds it; removing it here would
// hide the fault.
std::optional<std::string> ControlInput::next_line() {
    const auto nl = in_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = in_.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_line) return std::nullopt;
    in_.erase(0, nl + 1);
    return line;
}

ControlInput::Fault ControlInput::fault() const {
    // Room for the longest line and its CR, still waiting for the LF.
    const auto end = in_.find('\n');
    std::size_t first = end == std::string::npos ? in_.size() : end;
    if (end != std::string::npos && first > 0 && in_[first - 1] == '\r') --first;
    // Without an LF the last byte may yet prove to be the CR, so one byte more is let through.
    // Were max_line 100, 101 unfinished bytes would pass and 102 fail; once the LF is there, the
    // line without its CR may have 100.
    if (first > (end == std::string::npos ? max_line + 1 : max_line)) return Fault::too_long;
    return in_.size() > max_waiting ? Fault::too_much : Fault::none;
}

// Lines until one's reply is put off; false hangs up.
bool ControlServer::read_lines(Client &c, const LineHandler &on_line) {
    while (!c.waiting) {
        const auto line = c.input.next_line();
        if (!line) break;
        // Tested before the handler runs, so a web request ends the connection at its first
        // recognised line and commands further down, as in a body, are not carried out.
        if (looks_like_http(*line)) {
            send_line(c, "ERROR not a web server: this port takes command lines only");
            return false;
        }
        const auto reply = on_line(c.id, *line);
        if (!reply) {
            // Later lines stay in the buffer until answer() clears this, which keeps replies in
            // the order of the commands.
            c.waiting = true;
            break;
        }
        for (const auto &r : *reply) send_line(c, r);
    }
    // Also reached while a reply is pending, so a client that goes on sending meanwhile is held to
    // max_waiting bytes.
    switch (c.input.fault()) {
        case ControlInput::Fault::none:
            return true;
        case ControlInput::Fault::too_long:
            send_line(c, "ERROR line too long");
            return false;
        case ControlInput::Fault::too_much:
            send_line(c, "ERROR too many lines sent ahead of a reply");
            return false;
    }
    return false;
}

void ControlServer::poll(const LineHandler &on_line) {
    clients_.poll_once(0, [&](TcpClient &tc, std::span<const uint8_t> bytes) {
        auto &c = static_cast<Client &>(tc);
        c.input.add({reinterpret_cast<const char *>(bytes.data()), bytes.size()});
        return read_lines(c, on_line);
    });
    // Lines that waited for a reply that has come.
    std::vector<Client *> resumed;
    // answer() only clears the waiting mark. The lines already buffered need this pass, because
    // the client may send no further bytes to trigger the read above. Clients are gathered first
    // so that a hang-up does not disturb the walk over all().
    for (const auto &tc : clients_.all()) {
        auto &c = static_cast<Client &>(*tc);
        if (!c.waiting && c.input.has_line()) resumed.push_back(&c);
    }
    for (Client *c : resumed)
        if (!read_lines(*c, on_line)) clients_.hang_up(*c, "disconnected");
    clients_.flush();
}

void ControlServer::answer(ControlClient client, const std::vector<std::string> &lines) {
    for (const auto &tc : clients_.all()) {
        auto &c = static_cast<Client &>(*tc);
        if (c.id != client) continue;
        for (const auto &l : lines) send_line(c, l);
        c.waiting = false;
    }
    clients_.flush();
}

// Goes to waiting clients too, so an event can arrive between a command and its reply.
void ControlServer::broadcast(const std::string &line) {
    for (const auto &c : clients_.all()) send_line(*c, line);
    clients_.flush();
}

// A file asked for by SEND, read on a thread of its own.
struct ControlledEnd::FileRead {
    ControlClient client = 0;
    std::string name;
    // Guards done, content and error, which the reading thread sets. client and name are set
    // before the thread starts and do not change afterwards.
    std::mutex m;
    bool done = false;
    std::vector<uint8_t> content;
    std::string error;
};

ControlledEnd::ControlledEnd(Options setup, Listener &listener)
    : s_(std::move(setup)), listener_(listener) {}

// A read still under way finishes on its own and is forgotten.
ControlledEnd::~ControlledEnd() = default;

// A finished Caller stays in caller_ until on_tick() reports it, but the Listener takes over from
// the moment it finishes.
LinkEnd &ControlledEnd::active() {
    if (caller_ && !caller_->finished()) return *caller_;
    return listener_;
}

std::optional<std::vector<std::string>> ControlledEnd::command(const std::string &line, double now,
                                                               ControlClient client) {
    const auto [word, rest] = split(line);
    if (word == "STATUS") {
        // The count leaves out files still being read, as they join queue_ only in queue_file().
        if (calling())
            return {
                {"OK calling " + peer_ + ", " + std::to_string(queue_.size()) + " files queued"}};
        if (listener_.in_session()) return {{"OK in a session with " + listener_.peer()}};
        return {{"OK listening" + (peer_.empty() ? std::string() : ", peer " + peer_) + ", " +
                 std::to_string(queue_.size()) + " files queued"}};
    }
    if (word == "CONNECT") {
        const auto call = normal_call(rest);
        if (!call) return {{"ERROR not a call sign: '" + escape_controls(rest) + "'"}};
        if (calling()) return {{"ERROR calling " + peer_ + " already"}};
        // The peer outlasts the call, so a later SEND calls the same station without another
        // CONNECT. With nothing queued, CONNECT only names the peer.
        peer_ = *call;
        if (!queue_.empty()) start_call(now);
        return {{"OK peer " + peer_}};
    }
    if (word == "SEND") return send(rest, client);
    if (word == "RECEIVE") {
        std::vector<std::string> out;
        for (const auto &name : listener_.stored()) out.push_back("RECEIVED " + name);
        out.push_back("OK " + std::to_string(listener_.stored().size()) + " files received");
        return out;
    }
    if (word == "DISCONNECT") {
        if (!calling()) return {{"ERROR no call in progress"}};
        // The reply does not mean the session is over: the Caller stays active to send its
        // disconnect, and EVENT CALL ENDED follows from on_tick().
        caller_->hang_up(now);
        return {{"OK hanging up"}};
    }
    return {{"ERROR unknown command '" + escape_controls(word) +
             "' (STATUS, CONNECT, SEND, RECEIVE, DISCONNECT)"}};
}

// Only files under the folder the operator named, read off the station's
// thread: a slow disk stalls no session and no other client.
std::optional<std::vector<std::string>> ControlledEnd::send(const std::string &path,
                                                            ControlClient client) {
    if (path.empty()) return {{"ERROR SEND needs a file"}};
    if (s_.send_dir.empty())
        return {
            {"ERROR SEND is off: the station sends files only from a folder named with "
             "--send-dir"}};
    // Reads under way count as well, since each may add a file to the queue.
    if (queue_.size() + reads_.size() >= max_queue)
        return {{"ERROR " + std::to_string(max_queue) + " files queued already"}};
    auto job = std::make_shared<FileRead>();
    job->client = client;
    job->name = std::filesystem::path(path).filename().string();
    // The most a file can hold when cut into max_blocks blocks of this size; a larger one could
    // not be sent.
    const std::size_t limit = std::size_t{fileframes::max_blocks} * s_.block;
    // The thread works on copies and shares ownership of the job, so it touches nothing of this
    // object and may outlive it.
    std::thread([job, dir = s_.send_dir, path, read = s_.read, limit] {
        std::vector<uint8_t> content;
        std::string error;
        try {
            const std::string real = path_within(dir, path);
            content = read ? read(real) : read_regular_file(real, limit);
        } catch (const std::exception &e) {
            // An exception leaving the thread would end the whole program, so its text travels
            // back as the reply.
            error = e.what();
        }
        // Taken only after the reading is over, so answers() never waits for the disk, just for
        // these moves.
        std::lock_guard g(job->m);
        job->content = std::move(content);
        job->error = std::move(error);
        job->done = true;
    }).detach();
    reads_.push_back(std::move(job));
    return std::nullopt;
}

// Collects finished reads without waiting for the others, so files join the queue in the order
// their reads finish, not the order they were asked for.
std::vector<ControlledEnd::Answer> ControlledEnd::answers(double now) {
    std::vector<Answer> out;
    for (auto it = reads_.begin(); it != reads_.end();) {
        FileRead &r = **it;
        {
            std::lock_guard g(r.m);
            if (!r.done) {
                ++it;
                continue;
            }
        }
        // Needs no lock: once done is set, the thread no longer touches the content, which
        // queue_file() moves out.
        out.push_back({r.client, queue_file(r, now)});
        it = reads_.erase(it);
    }
    return out;
}

std::vector<std::string> ControlledEnd::queue_file(FileRead &read, double now) {
    if (!read.error.empty()) return {"ERROR " + escape_controls(read.error)};
    const std::string name = escape_controls(read.name);
    queue_.push_back({read.name, std::move(read.content)});
    // The first file read starts the call at once. Files that follow during the call wait in
    // queue_ for the next one, started from on_tick().
    if (!peer_.empty() && !calling() && !listener_.in_session()) start_call(now);
    return {"OK queued " + name};
}

void ControlledEnd::start_call(double now) {
    CallerOptions c;
    c.call = s_.call;
    c.to = peer_;
    c.session = static_cast<uint16_t>(std::random_device{}());
    c.timing = s_.timing;
    c.block = s_.block;
    c.keys = s_.keys;
    caller_ = std::make_unique<Caller>(c, std::move(queue_), s_.log);
    // A moved-from vector has no specified content; clearing it makes the queue surely empty for
    // files that come during the call.
    queue_.clear();
    caller_->start(now);
    if (s_.event) s_.event("EVENT CALLING " + peer_);
}

// Reports each file, then the outcome, and only then drops the Caller that holds both. Files given
// up are not queued again; they need a new SEND.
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
    // Comes before the start of a new call below, which replaces caller_ and with it the reports
    // not yet announced.
    if (caller_ && caller_->finished()) finish_call();
    const auto &stored = listener_.stored();
    // stored_seen_ counts the names already announced: at 2, with 3 stored, only the third is
    // sent. This relies on the list growing only at its end.
    for (; stored_seen_ < stored.size(); ++stored_seen_)
        if (s_.event) s_.event("EVENT RECEIVED " + stored[stored_seen_]);
    if (!queue_.empty() && !peer_.empty() && !calling() && !listener_.in_session()) start_call(now);
}

void ControlledEnd::on_sent(double now) {
    active().on_sent(now);
}

bool ControlledEnd::wants_to_transmit() const {
    // Makes the same choice as active(), which a const method cannot call; the two must stay in
    // step, or the end asked here would differ from the one next_transmission() takes from.
    if (caller_ && !caller_->finished()) return caller_->wants_to_transmit();
    return listener_.wants_to_transmit();
}

std::optional<Transmission> ControlledEnd::next_transmission() {
    return active().next_transmission();
}

}  // namespace chorus::arq
