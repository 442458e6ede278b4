/*
 * Serves AGW clients over TCP for a single radio channel. Frames heard or transmitted enter
 * through received() and sent(), which queue them under pending_mutex_ and wake the client loop;
 * poll_once then passes them to the clients that asked for them. In the other direction, client
 * bytes go through that client's decoder to serve(), which answers at once or hands a frame to
 * handlers_.transmit. The clients' own state has no lock and is used only from within poll_once,
 * so poll_once must be called repeatedly and from one thread at a time.
 */
#include "tnc/agwserver.h"
#include "base/error.h"
#include "base/tcplisten.h"

#include <ctime>
#include <stdexcept>

namespace chorus {

namespace {

// What 'R' answers: this interface's own revision, not any other program's.
constexpr uint32_t version_major = 2000;
constexpr uint32_t version_minor = 1;
// 'g': no traffic-level figure; the frames one transmission takes.
constexpr uint8_t traffic_level_unknown = 0xFF;
constexpr uint8_t max_frames_per_transmission = 7;

// Lowest byte first, as in the message header: 2000 becomes D0 07 00 00.
void append_le32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Limits instead of wrapping: a txdelay of 3000 ms is 300 units and is reported as 255, where a
// plain cast would give 44.
uint8_t byte_of(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

std::string clock_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The reentrant form, since this runs on whichever thread reports a frame.
    localtime_r(&t, &tm);
    char s[16];
    std::strftime(s, sizeof s, "%H:%M:%S", &tm);
    return s;
}

std::string shown(const std::string &s) {
    return ax25::printable({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
}

}  // namespace

namespace {

// Port 8000 is taken by many programs: say how to get out of the way.
Listeners listen_agw(const AgwServerOptions &o) {
    // Rethrows any failure to listen with the option that avoids it added to the message.
    try {
        return listen_tcp(o.bind, o.port, "tnc: AGW");
    } catch (const std::exception &e) {
        throw Error(std::string(e.what()) + " (--agw-port picks another port, 0 none)");
    }
}

}  // namespace

// log_ is built from handlers_.log, not hooks.log, because hooks has been moved from by then.
// handlers_ must therefore be declared before log_, and log_ before clients_, which gets its
// address.
AgwServer::AgwServer(const AgwServerOptions &o, Handlers hooks)
    : handlers_(std::move(hooks)),
      log_(handlers_.log),
      clients_(listen_agw(o),
               {.max_clients = o.max_clients,
                .idle_timeout = o.idle_timeout,
                .label = "AGW client",
                .what = "tnc: AGW"},
               {.make = [] { return std::make_unique<Client>(); },
                .refuse =
                    [this](int, const std::string &newcomer, std::size_t connected) {
                        log_.report("refused", "AGW: refused " + newcomer + ": " +
                                                   std::to_string(connected) +
                                                   " clients connected (--max-clients), none "
                                                   "idle (--idle-timeout)");
                    },
                .gone = nullptr},
               &log_) {}

AgwServer::~AgwServer() = default;

void AgwServer::wake() {
    clients_.wake();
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
        // Copies the frame, so the caller's buffer need not outlive the call. The time is taken
        // here, so that a monitor line shows when the frame was reported and not when a client got
        // it.
        pending_.push_back({{frame.begin(), frame.end()}, sent, clock_now()});
    }
    // Outside the lock's scope, so the woken thread does not at once have to wait for the mutex.
    wake();
}

void AgwServer::take_heard() {
    std::deque<Heard> heard;
    {
        std::lock_guard g(pending_mutex_);
        // Takes the whole queue in one swap, so the threads reporting frames are not held up while
        // messages are built and queued.
        heard.swap(pending_);
    }
    for (const auto &h : heard) {
        const auto monitored = agw::monitor_message(h.frame, h.sent, h.clock);
        // Each frame is encoded once for all clients. A frame that is not AX.25 has no monitor
        // message and leaves this empty, but raw clients can still get it.
        const auto monitor_bytes = monitored ? agw::encode(*monitored) : std::vector<uint8_t>{};
        // Raw clients get only received frames; the station's own transmissions appear in
        // monitoring alone.
        const auto raw_bytes =
            h.sent ? std::vector<uint8_t>{} : agw::encode(agw::raw_message(h.frame));
        for (const auto &tc : clients_.all()) {
            auto &c = static_cast<Client &>(*tc);
            if (c.monitor) clients_.queue(c, monitor_bytes);
            if (c.raw) clients_.queue(c, raw_bytes);
        }
    }
}

// Complete messages are served from inside feed, so those ahead of an oversized one have been
// handled before this returns false.
bool AgwServer::read(Client &c, std::span<const uint8_t> bytes) {
    if (c.decoder.feed(bytes, [&](const agw::Message &m) { serve(c, m); })) return true;
    log_.report("oversize", "AGW client " + c.name + " announced a message over " +
                                std::to_string(agw::max_data) + " bytes");
    return false;
}

void AgwServer::reply(Client &c, const agw::Message &m) {
    clients_.queue(c, agw::encode(m));
}

// Common end of 'K', 'M' and 'V'. m is needed only for its port, which counts from 0 while the log
// counts from 1. A frame that does not get through is logged, but the client receives no answer
// about it.
void AgwServer::send_frame(Client &c, std::vector<uint8_t> frame, const agw::Message &m) {
    // One radio channel: frames for other ports have nowhere to go.
    if (m.port != 0) {
        log_.report("other port", "AGW client " + c.name + ": no radio port " +
                                      std::to_string(m.port + 1) + ", frame dropped");
        return;
    }
    if (frame.empty()) return;
    if (!handlers_.transmit(std::move(frame)))
        log_.report("queue full", "transmit queue full (" +
                                      std::to_string(ChannelAccess::max_queue) +
                                      " frames), frame dropped");
}

// Despite the name, this does the registering. The tests run in order: a valid call sign, not yet
// in use, room for one more. Only the last failure is logged; the others show just as a 0 in the
// reply.
bool AgwServer::registered(Client &c, const std::string &call) {
    if (!ax25::parse_address(call)) return false;
    for (const auto &other : clients_.all())
        if (static_cast<Client &>(*other).calls.contains(call)) return false;
    // Bounds what a single client can make the server store.
    if (c.calls.size() >= max_calls_per_client) {
        log_.report("too many calls", "AGW client " + c.name + ": more than " +
                                          std::to_string(max_calls_per_client) +
                                          " call signs registered, '" + shown(call) + "' refused");
        return false;
    }
    c.calls.insert(call);
    return true;
}

void AgwServer::serve(Client &c, const agw::Message &m) {
    switch (m.kind) {
        case 'R':
            return reply(c, answer_to(m, version()));
        case 'G':
            return reply(c, answer_to(m, ports()));
        case 'g':
            return reply(c, answer_to(m, port_capabilities()));
        case 'X':
            return register_call(c, m);
        case 'x':
            // Removing a call that was not registered does nothing, and no reply is sent either
            // way.
            c.calls.erase(m.call_from);
            return;
        // 'm' and 'k' are switches: a second request turns the stream off again.
        case 'm':
            c.monitor = !c.monitor;
            return;
        case 'k':
            c.raw = !c.raw;
            return;
        case 'K':
            // A KISS command byte, then the frame; only data frames are sent.
            if (m.data.size() > 1 && (m.data[0] & 0x0F) == 0)
                send_frame(c, {m.data.begin() + 1, m.data.end()}, m);
            // Only the low four bits of the KISS byte, the command, are examined. Its port bits
            // are ignored, as the AGW header's port decides in send_frame.
            return;
        case 'M':
        case 'V':
            return send_unproto(c, m);
        case 'y':
        case 'Y':
            return answer_queued(c, m);
        default:
            log_.report("unsupported", "AGW client " + c.name + ": request '" +
                                           shown(std::string(1, m.kind)) +
                                           "' ignored (connected mode and heard lists are "
                                           "not offered)");
            return;
    }
}

// Repeats the request's port and kind so that the client can match the answer. The call signs stay
// empty; callers that need them fill them in afterwards.
agw::Message AgwServer::answer_to(const agw::Message &m, std::vector<uint8_t> data) {
    agw::Message r;
    r.port = m.port;
    r.kind = m.kind;
    r.data = std::move(data);
    return r;
}

std::vector<uint8_t> AgwServer::version() {
    std::vector<uint8_t> data;
    append_le32(data, version_major);
    append_le32(data, version_minor);
    return data;
}

std::vector<uint8_t> AgwServer::ports() {
    // The number of ports, then one description for each, all closed by semicolons. The number
    // must agree with the descriptions; the NUL appended below ends the text.
    const std::string ports = "1;Port1 chorus sound-card modem;";
    std::vector<uint8_t> data(ports.begin(), ports.end());
    data.push_back(0);
    return data;
}

std::vector<uint8_t> AgwServer::port_capabilities() const {
    // Asked for on every request, so the answer follows changes to the settings. Times go out in
    // units of 10 ms: a txdelay of 300 ms is sent as 30.
    const ChannelAccessOptions p = handlers_.params();
    std::vector<uint8_t> data = {0,
                                 traffic_level_unknown,
                                 byte_of(p.txdelay_ms / 10),
                                 byte_of(p.txtail_ms / 10),
                                 byte_of(p.persistence),
                                 byte_of(p.slottime_ms / 10),
                                 max_frames_per_transmission,
                                 0};  // connections: none, connected mode is not offered
    // Four more bytes, which bring the answer to 12.
    append_le32(data, 0);             // bytes received in the last two minutes: not kept
    return data;
}

// A call taken by no other client is this client's from now on.
void AgwServer::register_call(Client &c, const agw::Message &m) {
    // The call is registered while the answer is being built: one data byte, 1 for accepted and 0
    // for refused, with the call sign repeated beside it.
    agw::Message r = answer_to(m, {static_cast<uint8_t>(registered(c, m.call_from) ? 1 : 0)});
    r.call_from = m.call_from;
    reply(c, r);
}

void AgwServer::send_unproto(Client &c, const agw::Message &m) {
    std::string error;
    // error is filled in only when no frame comes back, so it is read only in that branch.
    auto frame = agw::unproto_frame(m, error);
    if (!frame) {
        log_.report("bad unproto", "AGW client " + c.name + ": unproto frame refused: " + error);
        return;
    }
    send_frame(c, std::move(*frame), m);
}

// 'Y' counts a connection's frames; there are no connections.
void AgwServer::answer_queued(Client &c, const agw::Message &m) {
    std::vector<uint8_t> data;
    // For 'y', the number comes from the queued handler and covers the whole transmit queue, not
    // this client's share.
    append_le32(data, m.kind == 'y' ? static_cast<uint32_t>(handlers_.queued()) : 0);
    agw::Message r = answer_to(m, std::move(data));
    r.call_from = m.call_from;
    r.call_to = m.call_to;
    reply(c, r);
}

void AgwServer::poll_once(int timeout_ms) {
    log_.tick();
    // Before the wait, so that the messages queued here can go out in this round. A frame reported
    // later wakes the loop and is taken up by the next call.
    take_heard();
    clients_.poll_once(timeout_ms, [this](TcpClient &c, std::span<const uint8_t> bytes) {
        return read(static_cast<Client &>(c), bytes);
    });
}

}  // namespace chorus
