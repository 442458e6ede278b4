// The TNC's side of KISS: packet applications connect over TCP (several at
// once) and, optionally, the kernel AX.25 stack through a pseudo-terminal.
//
// One thread runs poll() over the listening sockets, the clients and a
// wake-up pipe; other threads hand received frames over with broadcast().
// Each client has its own decoder and its own output queue: a client that
// sends garbage, stops reading or disappears mid-frame affects nobody else.
#ifndef CHORUS_TOOLS_KISSSERVER_H
#define CHORUS_TOOLS_KISSSERVER_H

#include "base/ratelog.h"
#include "base/tcpclients.h"
#include "tnc/kiss.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace chorus {

struct KissServerOptions {
    // Address to listen on: "localhost" (the default: whoever can connect
    // can transmit), "any" for every interface, or a host name or address.
    std::string bind = "localhost";
    uint16_t port = 8001;  // 0 picks a free port (tests)
    bool pty = false;      // also serve a pseudo-terminal
    // More TCP connections than a station has applications is a runaway
    // client (the pseudo-terminal does not count).
    std::size_t max_clients = 32;
    // When every slot is taken, a client that has sent nothing for this long
    // gives its slot to a newcomer. Clients that only listen keep theirs
    // while there is room. 0: never.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    // Where the server's lines go (without newline); null: standard error,
    // after "chorus tnc: ".
    std::function<void(const std::string &line)> log;
};

class KissServer {
public:
    // Throws Error when the port cannot be bound or the
    // pseudo-terminal cannot be made.
    explicit KissServer(const KissServerOptions &options);
    ~KissServer();
    KissServer(const KissServer &) = delete;
    KissServer &operator=(const KissServer &) = delete;

    uint16_t port() const { return clients_.port(); }
    // The slave side of the pseudo-terminal (for kissattach), or empty.
    const std::string &pty_path() const { return pty_path_; }

    // Waits up to timeout_ms for activity, serves it, and calls on_frame for
    // every well-formed frame any client completed. Returns early when
    // broadcast() or wake() is called from another thread.
    void poll_once(int timeout_ms, const std::function<void(const kiss::Frame &)> &on_frame);

    // Queues a data frame (port 0) for every client. Thread-safe.
    void broadcast(std::span<const uint8_t> payload);
    // Makes a running poll_once() return. Thread-safe, signal-safe.
    void wake();

    // Both thread-safe, as of the end of the last poll_once().
    std::size_t clients() const;
    struct Counts {
        uint64_t accepted = 0, refused = 0, dropped_slow = 0, dropped_idle = 0;
        uint64_t oversize = 0, bad_escape = 0;
    };
    Counts counts() const;

private:
    struct Client : TcpClient {
        kiss::Decoder decoder;
    };

    void refuse(const std::string &newcomer, std::size_t connected);
    void take_broadcasts();
    void publish();

    std::chrono::milliseconds idle_timeout_;
    RateLimitedLog log_;
    TcpClients clients_;
    std::string pty_path_;
    int pty_slave_ = -1;  // held open so the master never sees a hang-up

    std::mutex pending_mutex_;
    std::deque<std::vector<uint8_t>> pending_;
    uint64_t gone_oversize_ = 0, gone_bad_escape_ = 0;

    mutable std::mutex published_mutex_;
    Counts published_;
    std::size_t published_clients_ = 0;
};

}  // namespace chorus

#endif
