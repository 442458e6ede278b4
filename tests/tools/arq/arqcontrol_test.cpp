#include "arq/arqcontrol.h"
#include "support/testclients.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "arq/arqladder.h"

namespace chorus::arq {
namespace {

using test::closed_by_peer;
using test::connect_to;
using test::read_text;

struct DeskFixture {
    DeskFixture()
        : listener(ListenerOptions{"W1AW", {}}, ListenerHandlers{}),
          desk(
              ControlledEnd::Options{.call = "W1AW",
                                     .timing = {},
                                     .block = 128,
                                     .read =
                                         [](const std::string &path) {
                                             if (path == "/missing")
                                                 throw std::runtime_error("/missing: no such file");
                                             return std::vector<uint8_t>(300, 7);
                                         },
                                     .event = [this](const std::string &l) { events.push_back(l); },
                                     .log = nullptr},
              listener) {}
    std::string say(const std::string &line) { return desk.command(line, 1).back(); }
    Listener listener;
    ControlledEnd desk;
    std::vector<std::string> events;
};

TEST(ArqControl, CommandsAndTheirErrors) {
    DeskFixture f;
    struct Case {
        const char *line;
        const char *reply;
    };
    for (const Case c :
         {Case{"status", "OK listening, 0 files queued"},
          Case{"CONNECT not a call", "ERROR not a call sign: 'not a call'"},
          Case{"SEND /missing", "ERROR /missing: no such file"},
          Case{"SEND", "ERROR SEND needs a file"}, Case{"DISCONNECT", "ERROR no call in progress"},
          Case{"RECEIVE", "OK 0 files received"},
          Case{"FORMAT C:",
               "ERROR unknown command 'FORMAT' (STATUS, CONNECT, SEND, RECEIVE, DISCONNECT)"}})
        EXPECT_EQ(f.say(c.line), c.reply) << c.line;
    EXPECT_FALSE(f.desk.next_transmission()) << "an error put something on the air";
}

TEST(ArqControl, ConnectAndSendCallTheStationAndHangUpDisconnects) {
    DeskFixture f;
    EXPECT_EQ(f.say("CONNECT n0call"), "OK peer N0CALL");
    EXPECT_EQ(f.say("SEND /tmp/report.txt"), "OK queued report.txt");
    EXPECT_TRUE(f.desk.calling());
    EXPECT_EQ(f.say("STATUS"), "OK calling N0CALL, 0 files queued");
    auto call = f.desk.next_transmission();
    ASSERT_TRUE(call);
    const auto frame = parse(call->frames.front());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, Kind::connect);
    EXPECT_EQ(frame->from, "W1AW");
    EXPECT_EQ(frame->to, "N0CALL");
    EXPECT_EQ(call->rung, control_rung);
    EXPECT_EQ(f.events, std::vector<std::string>{"EVENT CALLING N0CALL"});

    EXPECT_EQ(f.say("DISCONNECT"), "OK hanging up");
    f.desk.on_tick(2, false);
    EXPECT_FALSE(f.desk.calling());
    ASSERT_GE(f.events.size(), 3u);
    EXPECT_EQ(f.events.back(), "EVENT CALL ENDED given up: hung up by the operator");
}

struct ServedControl {
    explicit ServedControl(std::size_t max_clients = 8)
        : server({.port = 0, .bind = "localhost", .max_clients = max_clients}) {}
    // A few turns of the station's loop.
    void serve() {
        for (int i = 0; i < 20; ++i) {
            server.poll([](const std::string &line) {
                return std::vector<std::string>{"OK you said " + line.substr(0, 8)};
            });
            usleep(5000);
        }
    }
    ControlServer server;
};

TEST(ArqControl, ServerAnswersLinesAndDropsAClientWhoseLineIsTooLong) {
    struct Case {
        std::string sent;
        const char *answer;
        bool dropped;
        bool half_closed = false;  // the client stops sending, still reads
    };
    const std::string longest(ControlServer::max_line, 'x');
    const Case cases[] = {
        {"STATUS\r\n", "OK you said STATUS\n", false},
        {"STATUS\n", "OK you said STATUS\n", true, true},
        {longest + "\n", "OK you said xxxxxxxx\n", false},
        {longest + "\r\n", "OK you said xxxxxxxx\n", false},
        {longest + "x\nSTATUS\n", "ERROR line too long\n", true},  // in one piece
        {longest + "xxxxxxxxxx", "ERROR line too long\n", true},   // no end in sight
    };
    for (const Case &c : cases) {
        ServedControl s;
        const int fd = connect_to(s.server.port());
        ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
        if (c.half_closed) shutdown(fd, SHUT_WR);
        s.serve();
        EXPECT_EQ(read_text(fd, std::strlen(c.answer)), c.answer) << c.sent.size() << " bytes";
        if (c.dropped) {
            EXPECT_TRUE(closed_by_peer(fd)) << c.sent.size() << " bytes";
        }
        close(fd);
    }
}

TEST(ArqControl, EventsReachEveryClientAndAFullHouseRefusesNewcomers) {
    ServedControl s(2);
    const int a = connect_to(s.server.port());
    const int b = connect_to(s.server.port());
    s.serve();
    const int third = connect_to(s.server.port());
    s.serve();
    EXPECT_EQ(read_text(third, 100), "ERROR too many clients\n");
    EXPECT_TRUE(closed_by_peer(third));
    s.server.broadcast("EVENT RECEIVED x");
    for (int fd : {a, b}) EXPECT_EQ(read_text(fd, 17), "EVENT RECEIVED x\n");
    for (int fd : {a, b, third}) close(fd);
}

// As the TNC's ports do: a client that reaches the machine over either
// family finds the station.
TEST(ArqControl, AnyBindListensOnEveryAddressFamily) {
    const int v6 = socket(AF_INET6, SOCK_STREAM, 0);
    if (v6 < 0) GTEST_SKIP() << "no IPv6 on this machine";
    close(v6);
    ControlServer server({.port = 0, .bind = "any", .max_clients = 8});
    for (const char *host : {"127.0.0.1", "::1"}) {
        const int fd = connect_to(server.port(), 0, host);
        close(fd);
    }
}

}  // namespace
}  // namespace chorus::arq
