// The TCP control of a listening ARQ station, for mail and chat programs:
// a line protocol (docs/arq.md, "Control port") to call a station and send
// files, see what was received, hang up and ask the state.
//
// ControlServer is the socket side: clients, lines in, lines out, nothing
// of the protocol. ControlledEnd is the protocol: it holds the station's listener
// and, while the station calls, its caller, and is the LinkEnd the station
// runs (arqstation.h).
#ifndef CHORUS_TOOLS_ARQCONTROL_H
#define CHORUS_TOOLS_ARQCONTROL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arq/arqcaller.h"
#include "arq/arqlistener.h"
#include "base/tcpclients.h"

namespace chorus::arq {

struct ControlOptions {
    uint16_t port = 0;               // 0 picks a free one
    std::string bind = "localhost";  // "any" for every interface
    std::size_t max_clients = 8;
};

// A client of the control port, for answers that come later.
using ControlClient = uint64_t;

// What a client sent, cut into command lines (LF or CR LF), bounded.
class ControlInput {
public:
    static constexpr std::size_t max_line = 1024;
    // Lines a client may send ahead while its reply is put off.
    static constexpr std::size_t max_waiting = 16 * max_line;

    void add(std::string_view bytes) { in_.append(bytes); }
    // The next complete line without its line end; nullopt when none is
    // complete or the next is too long (fault() says so).
    std::optional<std::string> next_line();
    bool has_line() const { return in_.find('\n') != std::string::npos; }
    enum class Fault { none, too_long, too_much };
    // A line longer than max_line, or (waiting for a reply) more than
    // max_waiting sent ahead.
    Fault fault() const;

private:
    std::string in_;  // the start of a line, or lines waiting
};

// A request line or header of HTTP, which no command looks like.
bool looks_like_http(const std::string &line);

class ControlServer {
public:
    // The reply lines to a command line, or nullopt when the reply comes
    // later (answer()): until then that client's further lines wait.
    using LineHandler = std::function<std::optional<std::vector<std::string>>(
        ControlClient client, const std::string &line)>;

    // Throws Error when the port cannot be bound.
    explicit ControlServer(const ControlOptions &o);
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    uint16_t port() const { return clients_.port(); }
    // Serves what is ready without waiting: new clients, and each complete
    // line (without its newline) handed to on_line, whose reply lines go
    // back to that client. A line longer than max_line drops its client,
    // and so does anything that looks like HTTP: a web page can make a
    // browser send a request here, never a line of its own first.
    void poll(const LineHandler &on_line);
    // The reply that a handler put off; nothing if the client has gone.
    void answer(ControlClient client, const std::vector<std::string> &lines);
    // A line to every client.
    void broadcast(const std::string &line);

    static constexpr std::size_t max_line = ControlInput::max_line;
    static constexpr std::size_t max_waiting_input = ControlInput::max_waiting;

private:
    struct Client : TcpClient {
        ControlClient id = 0;
        ControlInput input;
        bool waiting = false;  // for a reply put off
    };
    bool read_lines(Client &c, const LineHandler &on_line);
    void send_line(TcpClient &c, const std::string &line);

    TcpClients clients_;
    ControlClient next_id_ = 1;
};

// The protocol. Not thread-safe: the station's lock guards it.
class ControlledEnd final : public LinkEnd {
public:
    struct Options {
        std::string call;
        LinkTiming timing;
        std::size_t block = fileframes::default_block;
        // The folder SEND takes files from; "" refuses SEND.
        std::string send_dir;
        // Reads a file to send (a path inside send_dir), on a thread of its
        // own; throws std::exception with a message. Null: a regular file
        // of at most what a file can be at this block size.
        std::function<std::vector<uint8_t>(const std::string &path)> read;
        // A line for every client (events).
        std::function<void(const std::string &line)> event;
        LinkLog log;
        // The station's keys, for the calls it makes (arqauth.h).
        std::shared_ptr<const LinkKeys> keys = nullptr;
    };
    ControlledEnd(Options setup, Listener &listener);
    ~ControlledEnd() override;

    // Files queued at most, waiting for a call.
    static constexpr std::size_t max_queue = 32;

    // One command line; returns the reply lines, the last "OK ..." or
    // "ERROR ...", or nullopt when the reply comes from answers() (SEND,
    // whose file is read off the station's thread).
    std::optional<std::vector<std::string>> command(const std::string &line, double now,
                                                    ControlClient client = 0);
    struct Answer {
        ControlClient client;
        std::vector<std::string> lines;
    };
    // The replies put off that are ready; the files read are queued.
    std::vector<Answer> answers(double now);

    void on_frame(std::span<const uint8_t> payload, double now, double carrier_since) override;
    void on_heard(const Heard &h, double now) override;
    void on_tick(double now, bool busy) override;
    void on_sent(double now) override;
    std::optional<Transmission> next_transmission() override;
    bool wants_to_transmit() const override;
    LinkStatus status() const override {
        return calling() ? caller_->status() : listener_.status();
    }

    bool calling() const { return caller_ && !caller_->finished(); }

private:
    struct FileRead;
    LinkEnd &active();
    std::optional<std::vector<std::string>> send(const std::string &path, ControlClient client);
    std::vector<std::string> queue_file(FileRead &read, double now);
    void start_call(double now);
    void finish_call();

    Options s_;
    Listener &listener_;
    std::string peer_;
    std::vector<OutgoingFile> queue_;
    std::vector<std::shared_ptr<FileRead>> reads_;  // SENDs being read
    std::unique_ptr<Caller> caller_;
    std::size_t stored_seen_ = 0;
};

}  // namespace chorus::arq

#endif
