// The clients of one of the TNC's TCP interfaces (KISS, AGW, the ARQ control
// port), without their protocol: accepting them, at most max_clients at
// once, reading a bounded bite from each per turn, queueing what goes to
// them with a cap on the backlog, and dropping them with a logged reason.
//
// One thread runs poll_once() and everything else; only wake() may be
// called from other threads. Each client has its own output queue: a client
// that stops reading or disappears affects nobody else.
#ifndef CHORUS_TOOLS_TCPCLIENTS_H
#define CHORUS_TOOLS_TCPCLIENTS_H

#include "base/ratelog.h"
#include "base/tcplisten.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace chorus {

// One client. A protocol keeps its own state (decoder, settings) in a type
// derived from this one, made by TcpClients::Handlers::make.
struct TcpClient {
    virtual ~TcpClient() = default;
    int fd = -1;
    std::string name;  // "127.0.0.1 port 40312", or the pseudo-terminal's path
    // The pseudo-terminal, not a TCP connection: it does not count against
    // max_clients, never gives its slot away, outlives the programs that
    // open and close its other side, and loses its backlog rather than its
    // place when nobody reads it.
    bool terminal = false;
    std::vector<uint8_t> out;
    std::size_t out_pos = 0;
    std::chrono::steady_clock::time_point last_heard;
};

struct TcpClientsOptions {
    std::size_t max_clients = 32;
    // When every slot is taken, a client that has sent nothing for this long
    // gives its slot to a newcomer. 0: never, newcomers are refused.
    std::chrono::milliseconds idle_timeout{0};
    // How the log calls a client: "client" gives "client 127.0.0.1 port
    // 40312 connected".
    std::string label = "client";
    // Starts the message of a failure to set up (e.g. "tnc: KISS").
    std::string what;
};

class TcpClients {
public:
    // Output queued for a client that stopped reading: about 200 full-size
    // frames. Beyond that a TCP client is disconnected.
    static constexpr std::size_t max_backlog = 256 * 1024;

    struct Handlers {
        // A new client's record; null: a plain TcpClient.
        std::function<std::unique_ptr<TcpClient>()> make;
        // A newcomer turned away for want of a slot, told why (in the log or
        // on its socket, still open) with the number of TCP clients.
        std::function<void(int fd, const std::string &newcomer, std::size_t connected)> refuse;
        // A client about to be closed (optional).
        std::function<void(TcpClient &c)> gone;
    };
    // What a client sent; false hangs up on it, after what is queued for it
    // went out as far as its socket takes it without waiting.
    using Reader = std::function<bool(TcpClient &c, std::span<const uint8_t> bytes)>;

    // Takes over the listening sockets. log null: nothing is logged. Throws
    // Error when the wake-up pipe cannot be made.
    TcpClients(Listeners listeners, const TcpClientsOptions &options, Handlers hooks,
               RateLimitedLog *log);
    ~TcpClients();
    TcpClients(const TcpClients &) = delete;
    TcpClients &operator=(const TcpClients &) = delete;

    uint16_t port() const { return port_; }
    // Serves the pseudo-terminal's master side as a client.
    void add_terminal(int fd, const std::string &name);

    // Writes what is queued, waits up to timeout_ms for activity and serves
    // it: clients' input to read, output, newcomers. Returns early on wake().
    void poll_once(int timeout_ms, const Reader &read);
    // Makes a running poll_once() return. Thread-safe, signal-safe.
    void wake();

    void queue(TcpClient &c, std::span<const uint8_t> bytes);
    // Writes every client's queue as far as its socket takes it now; a TCP
    // client too far behind is dropped.
    void flush();
    // Hangs up on a client outside the reader, after what is queued for it
    // went out as far as its socket takes it without waiting.
    void hang_up(TcpClient &c, const std::string &why);

    const std::vector<std::unique_ptr<TcpClient>> &all() const { return clients_; }
    struct Counts {
        uint64_t accepted = 0, refused = 0, dropped_slow = 0, dropped_idle = 0;
    };
    const Counts &counts() const { return counts_; }

private:
    void accept_from(int listen_fd);
    bool make_room(const std::string &newcomer, int fd);
    bool read_from(TcpClient &c, const Reader &read);
    bool write_to(TcpClient &c);
    void drop(std::size_t index, const std::string &why);
    void report(std::string_view kind, const std::string &line);

    TcpClientsOptions options_;
    Handlers handlers_;
    RateLimitedLog *log_;
    std::vector<int> listeners_;
    uint16_t port_ = 0;
    int wake_rd_ = -1, wake_wr_ = -1;
    std::vector<std::unique_ptr<TcpClient>> clients_;
    Counts counts_;
};

}  // namespace chorus

#endif
