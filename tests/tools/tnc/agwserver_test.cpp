// The AGW server on real sockets: unproto and raw frames reach the
// transmitter (port 0 only), heard and sent frames reach the clients that
// asked for them in the form they asked for, and the number of clients is
// bounded as on the KISS port.
// labels: thread
#include "tnc/agwserver.h"
#include "support/testclients.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
namespace agw = chorus::agw;
using namespace chorus::test;
using Bytes = std::vector<uint8_t>;

namespace {

// The member order matters. The hooks capture this and use m, sent_frames and log, so those must
// be built before server and outlive it. The thread comes last, so polling starts on a finished
// server and the thread object is destroyed before anything it uses.
struct RunningServer {
    std::mutex m;
    std::vector<Bytes> sent_frames;
    std::vector<std::string> log;
    chorus::AgwServer server;
    ServingThread thread;

    explicit RunningServer(chorus::AgwServerOptions o = {})
        : server(
              [&o] {
                  // Port 0 lets the kernel pick a free port, which the tests read back with
                  // server.port(), so runs side by side do not collide.
                  o.port = 0;
                  return o;
              }(),
              {.transmit =
                   [this](Bytes f) {
                       // The lock is needed because the test body reads these vectors while the
                       // serving thread is running.
                       std::lock_guard g(m);
                       sent_frames.push_back(std::move(f));
                       return true;
                   },
               .params = [] { return chorus::ChannelAccessOptions{}; },
               .queued = [] { return std::size_t{3}; },
               .log =
                   [this](const std::string &line) {
                       std::lock_guard g(m);
                       log.push_back(line);
                   }}),
          thread([this] { server.poll_once(50); }, [this] { server.wake(); }) {}
    std::size_t frames() {
        std::lock_guard g(m);
        return sent_frames.size();
    }
};

// The ASSERT leaves this helper, not the calling test, which carries on and then fails at its next
// read. The message must be small enough for one write to take it whole.
void send_message(int fd, const agw::Message &m) {
    const auto b = agw::encode(m);
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

agw::Message request(char kind, uint8_t port = 0, Bytes data = {}) {
    agw::Message m;
    m.kind = kind;
    m.port = port;
    m.pid = 0xF0;
    m.call_from = "N0CALL";
    m.call_to = "CQ";
    m.data = std::move(data);
    return m;
}

// The next message within a second, if any.
std::optional<agw::Message> next_message(int fd) {
    // The decoder is local to one call, so bytes are read singly: reading ahead would swallow the
    // start of the next message and lose it on return. The one-second wait restarts with each
    // byte. A timeout, a closed connection and a read error all come back as nullopt.
    agw::Decoder d;
    std::optional<agw::Message> got;
    uint8_t b;
    while (!got) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || ::read(fd, &b, 1) != 1) return std::nullopt;
        d.feed(std::span(&b, 1), [&](const agw::Message &m) { got = m; });
    }
    return got;
}

}  // namespace

TEST(AgwServer, FramesGoOutOnPortZeroOnlyAndComeBackAsAsked) {
    RunningServer s;
    const int sender = connect_to(s.server.port());
    send_message(sender, request('M', 0, {'h', 'i'}));
    // Sent between two frames that must go out, so the count of 2 and the check that
    // sent_frames[1] is the raw frame would both show it up.
    send_message(sender, request('M', 1, {'n', 'o'}));  // no second radio port
    // A 'K' message carries one byte in front of the AX.25 frame. The server must strip it before
    // transmitting, and put it back when it hands a heard frame to a raw client.
    Bytes raw_frame{0};
    const auto ui =
        chorus::ax25::encode_ui(*chorus::ax25::parse_address("CQ"),
                                *chorus::ax25::parse_address("N0CALL"), {}, 0xF0, Bytes{'r'});
    raw_frame.insert(raw_frame.end(), ui.begin(), ui.end());
    send_message(sender, request('K', 0, raw_frame));
    send_message(sender, request('y'));
    const auto y = next_message(sender);
    ASSERT_TRUE(y);
    // The queued hook reports 3, sent as a 32-bit number with the low byte first.
    EXPECT_EQ(y->data, (Bytes{3, 0, 0, 0}));
    ASSERT_TRUE(eventually([&] { return s.frames() == 2; }));
    {
        std::lock_guard g(s.m);
        EXPECT_EQ(chorus::ax25::monitor_line(s.sent_frames[0]),
                  "N0CALL>CQ: <UI C pid=F0 len=2> hi");
        EXPECT_EQ(s.sent_frames[1], ui);
    }

    const int monitor = connect_to(s.server.port());
    const int raw = connect_to(s.server.port());
    send_message(monitor, request('m'));
    send_message(raw, request('k'));
    // Both toggles served before any frame is heard: a round trip each.
    send_message(monitor, request('R'));
    send_message(raw, request('R'));
    ASSERT_TRUE(next_message(monitor));
    ASSERT_TRUE(next_message(raw));

    s.server.received(ui);
    s.server.sent(ui);
    // The two reads run left to right, so heard takes the message caused by received() and own the
    // one caused by sent().
    const auto heard = next_message(monitor), own = next_message(monitor);
    ASSERT_TRUE(heard && own);
    EXPECT_EQ(heard->kind, 'U');
    EXPECT_EQ(own->kind, 'T');
    const auto got_raw = next_message(raw);
    ASSERT_TRUE(got_raw);
    EXPECT_EQ(got_raw->kind, 'K');
    EXPECT_EQ(got_raw->data, raw_frame);
    // Silence can be shown only by waiting, so this line costs the full second of next_message.
    EXPECT_FALSE(next_message(raw)) << "own frames are not handed back raw";
    for (int fd : {sender, monitor, raw}) ::close(fd);
}

TEST(AgwServer, ClientsAreBoundedAndTheIdleOneGivesWay) {
    chorus::AgwServerOptions o;
    o.max_clients = 1;
    o.idle_timeout = 1s;
    RunningServer s(o);
    const int first = connect_to(s.server.port());
    send_message(first, request('R'));
    // The answer proves that the server has accepted this client, so the single slot is taken
    // before the next connection arrives.
    ASSERT_TRUE(next_message(first));
    const int refused = connect_to(s.server.port());
    EXPECT_TRUE(closed_by_peer(refused));
    // Longer than the idle timeout of 1 s, counted from the first client's last request.
    std::this_thread::sleep_for(1200ms);
    const int newcomer = connect_to(s.server.port());
    EXPECT_TRUE(closed_by_peer(first));
    send_message(newcomer, request('R'));
    EXPECT_TRUE(next_message(newcomer));
    for (int fd : {first, refused, newcomer}) ::close(fd);
    // The log says which interface refused or dropped whom, and why.
    std::lock_guard g(s.m);
    // The client's port number differs from run to run, so the line is checked in two pieces
    // around it: start must sit at position 0, part may be anywhere. The caller must hold s.m.
    auto logged = [&](const std::string &start, const std::string &part) {
        return std::any_of(s.log.begin(), s.log.end(), [&](const std::string &l) {
            return l.rfind(start, 0) == 0 && l.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(logged("AGW: refused 127.0.0.1 port ",
                       ": 1 clients connected (--max-clients), none idle (--idle-timeout)"));
    EXPECT_TRUE(
        logged("AGW client 127.0.0.1 port ", " dropped: silent for 1 s, its slot went to "));
}

// A call sign is one client's at a time, and a client that registers
// without end is refused beyond its share instead of growing the TNC.
TEST(AgwServer, RegistrationsAreUniqueAndBoundedPerClient) {
    RunningServer s;
    const int a = connect_to(s.server.port());
    const int b = connect_to(s.server.port());
    // Success is an 'X' reply whose single data byte is 1. Any other reply, or none within a
    // second, counts as false.
    const auto reg = [](int fd, const std::string &call) {
        agw::Message m = request('X');
        m.call_from = call;
        send_message(fd, m);
        const auto r = next_message(fd);
        return r && r->kind == 'X' && r->data == Bytes{1};
    };
    for (std::size_t i = 0; i < chorus::AgwServer::max_calls_per_client; ++i)
        EXPECT_TRUE(reg(a, "W" + std::to_string(i) + "AW")) << i;
    EXPECT_FALSE(reg(a, "K1ABC")) << "beyond the client's share";
    // Client b holds nothing yet, so its own share cannot be the reason for this refusal.
    EXPECT_FALSE(reg(b, "W0AW")) << "held by another client";
    EXPECT_TRUE(reg(b, "K1ABC")) << "each client has its own share";
    EXPECT_FALSE(reg(b, "NOT A CALL"));
    // Giving one up makes room.
    agw::Message give_up = request('x');
    give_up.call_from = "W0AW";
    // No reply to 'x' is read here. The next request uses the same connection, so the server sees
    // the release first.
    send_message(a, give_up);
    EXPECT_TRUE(reg(a, "K2ABC"));
    for (int fd : {a, b}) ::close(fd);
}
