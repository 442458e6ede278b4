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
#include <span>
#include <string>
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

class ControlServer {
public:
    using LineHandler = std::function<std::vector<std::string>(const std::string &line)>;

    // Throws Error when the port cannot be bound.
    explicit ControlServer(const ControlOptions &o);
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    uint16_t port() const { return clients_.port(); }
    // Serves what is ready without waiting: new clients, and each complete
    // line (without its newline) handed to on_line, whose reply lines go
    // back to that client. A line longer than max_line drops its client.
    void poll(const LineHandler &on_line);
    // A line to every client.
    void broadcast(const std::string &line);

    static constexpr std::size_t max_line = 1024;

private:
    struct Client : TcpClient {
        std::string in;  // the start of a line
    };
    bool read_lines(Client &c, std::span<const uint8_t> bytes, const LineHandler &on_line);
    void send_line(TcpClient &c, const std::string &line);

    TcpClients clients_;
};

// The protocol. Not thread-safe: the station's lock guards it.
class ControlledEnd final : public LinkEnd {
public:
    struct Options {
        std::string call;
        LinkTiming timing;
        std::size_t block = fileframes::default_block;
        // Reads a file to send; throws std::exception with a message.
        std::function<std::vector<uint8_t>(const std::string &path)> read;
        // A line for every client (events).
        std::function<void(const std::string &line)> event;
        LinkLog log;
    };
    ControlledEnd(Options setup, Listener &listener);

    // One command line; returns the reply lines, the last "OK ..." or
    // "ERROR ...".
    std::vector<std::string> command(const std::string &line, double now);

    void on_frame(std::span<const uint8_t> payload, double now, double carrier_since) override;
    void on_heard(const Heard &h, double now) override;
    void on_tick(double now, bool busy) override;
    void on_sent(double now) override;
    std::optional<Transmission> next_transmission() override;
    LinkStatus status() const override {
        return calling() ? caller_->status() : listener_.status();
    }

    bool calling() const { return caller_ && !caller_->finished(); }

private:
    LinkEnd &active();
    void start_call(double now);
    void finish_call();

    Options s_;
    Listener &listener_;
    std::string peer_;
    std::vector<OutgoingFile> queue_;
    std::unique_ptr<Caller> caller_;
    std::size_t stored_seen_ = 0;
};

}  // namespace chorus::arq

#endif
