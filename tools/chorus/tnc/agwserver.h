// The TNC's AGW TCP interface: the other interface, beside KISS, that packet
// applications speak. Offered: version ('R'), port information ('G') and
// capabilities ('g'), call-sign registration ('X', 'x'), monitoring ('m':
// received frames as 'U', 'I' and 'S', our own as 'T'), raw frames ('k' to
// receive them as 'K'; 'K' to send one), unproto frames ('M', 'V' with a
// digipeater path) and the count of frames waiting to go out ('y', 'Y').
// Connected mode is not offered: those requests are ignored, and said so.
//
// Bounded like the KISS port: at most max_clients, the longest silent one
// gives its slot to a newcomer after the idle time-out, a client that stops
// reading or announces an oversized message is disconnected, and each
// client's registered call signs are bounded.
#ifndef CHORUS_TOOLS_AGWSERVER_H
#define CHORUS_TOOLS_AGWSERVER_H

#include "base/ratelog.h"
#include "base/tcpclients.h"
#include "tnc/agw.h"
#include "tnc/tnc.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace chorus {

struct AgwServerOptions {
    std::string bind = "localhost";  // as for KISS: whoever connects can transmit
    uint16_t port = 8000;            // 0 picks a free port (tests)
    std::size_t max_clients = 32;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
};

class AgwServer {
public:
    struct Handlers {
        std::function<bool(std::vector<uint8_t> frame)> transmit;  // false: queue full
        std::function<ChannelAccessOptions()> params;
        std::function<std::size_t()> queued;  // frames waiting to go out
        std::function<void(const std::string &line)> log;
    };

    // Throws Error when the port cannot be bound.
    AgwServer(const AgwServerOptions &options, Handlers hooks);
    ~AgwServer();
    AgwServer(const AgwServer &) = delete;
    AgwServer &operator=(const AgwServer &) = delete;

    uint16_t port() const { return clients_.port(); }
    // Call signs one client may hold registered: more than any application
    // uses, and a client that registers without end gets refused instead
    // of growing the TNC.
    static constexpr std::size_t max_calls_per_client = 32;

    // Both thread-safe: a frame heard on the air, a frame we sent.
    void received(std::span<const uint8_t> frame);
    void sent(std::span<const uint8_t> frame);

    // Waits up to timeout_ms and serves what happened. Returns early on
    // received(), sent() or wake() from another thread.
    void poll_once(int timeout_ms);
    void wake();

private:
    struct Client : TcpClient {
        agw::Decoder decoder;
        bool monitor = false, raw = false;
        std::set<std::string> calls;  // registered
    };
    struct Heard {
        std::vector<uint8_t> frame;
        bool sent;
        std::string clock;
    };

    void push(std::span<const uint8_t> frame, bool sent);
    void take_heard();
    bool read(Client &c, std::span<const uint8_t> bytes);
    void serve(Client &c, const agw::Message &m);
    // An answer to m (same port and kind) carrying data.
    static agw::Message answer_to(const agw::Message &m, std::vector<uint8_t> data);
    static std::vector<uint8_t> version();
    static std::vector<uint8_t> ports();
    std::vector<uint8_t> port_capabilities() const;
    void register_call(Client &c, const agw::Message &m);
    void send_unproto(Client &c, const agw::Message &m);
    void answer_queued(Client &c, const agw::Message &m);
    // Registers call for c unless it is not one, another client holds it
    // or c holds its share already.
    bool registered(Client &c, const std::string &call);
    void reply(Client &c, const agw::Message &m);
    void send_frame(Client &c, std::vector<uint8_t> frame, const agw::Message &m);

    Handlers handlers_;
    RateLimitedLog log_;
    TcpClients clients_;
    std::mutex pending_mutex_;
    std::deque<Heard> pending_;
};

}  // namespace chorus

#endif
