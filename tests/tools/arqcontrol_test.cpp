/*
 * Checks the operator's text commands and the TCP line server separately. The command tests need
 * no socket: a fixture passes each line straight to the desk, reads the last line of its answer,
 * and collects events through a callback, while the test itself asks for transmissions and ticks
 * the clock. The server test uses real loopback connections but polls the server by hand from the
 * same thread, so it must poll before it reads a reply.
 */
#include "arqcontrol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "arqladder.h"

namespace chorus::arq {
namespace {

// The listener is declared before the desk because members are built in declaration order and the
// desk's constructor is given the listener.
struct DeskFixture {
    DeskFixture()
        : listener(ListenerConfig{"W1AW", {}}, ListenerHooks{}),
          desk(Desk::Setup{.call = "W1AW",
                           .timing = {},
                           .block = 128,
                           .read =
                               [](const std::string &path) {
                                   // No disk is touched: this one path throws, and the exception's
                                   // text comes back after "ERROR "; any other path yields 300
                                   // bytes.
                                   if (path == "/missing")
                                       throw std::runtime_error("/missing: no such file");
                                   return std::vector<uint8_t>(300, 7);
                               },
                           .event = [this](const std::string &l) { events.push_back(l); },
                           .log = nullptr},
               listener) {}
    std::string say(const std::string &line) { return desk.command(line, 1).back(); }
    Listener listener;
    Desk desk;
    std::vector<std::string> events;
};

TEST(ArqControl, CommandsAndTheirErrors) {
    DeskFixture f;
    struct Case {
        const char *line;
        const char *reply;
    };
    // All lines go to the same desk in this order, so a failed command must leave nothing behind
    // that changes a later reply.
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
    // The report counts as queued no longer, since the call has already taken it.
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
    // Time moves on to 2, after the 1 that say() gives to each command, and this tick must finish
    // the hang-up.
    f.desk.on_tick(2, false);
    EXPECT_FALSE(f.desk.calling());
    ASSERT_GE(f.events.size(), 3u);
    EXPECT_EQ(f.events.back(), "EVENT CALL ENDED given up: hung up by the operator");
}

int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

// A single recv that waits for data; an orderly close and an error both come back as an empty
// string.
std::string read_some(int fd) {
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(ArqControl, ServerAnswersLinesAndDropsAClientThatFloodsIt) {
    // Port 0 lets the system pick a free port, which port() then reports.
    ControlServer server({.port = 0, .bind = "localhost", .max_clients = 8});
    const int good = connect_to(server.port());
    const int flood = connect_to(server.port());
    auto serve = [&] {
        // Twenty polls 5 ms apart, about 100 ms in all, leave room for accepting, reading and
        // answering over several rounds.
        for (int i = 0; i < 20; ++i) {
            server.poll([](const std::string &line) {
                return std::vector<std::string>{"OK you said " + line};
            });
            usleep(5000);
        }
    };
    ASSERT_EQ(send(good, "STATUS\r\n", 8, 0), 8);
    // There is no line end in the junk, so the server has to give up on length alone.
    const std::string junk(ControlServer::max_line + 10, 'x');
    ASSERT_EQ(send(flood, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    serve();
    EXPECT_EQ(read_some(good), "OK you said STATUS\n");
    EXPECT_EQ(read_some(flood), "ERROR line too long\n");
    EXPECT_EQ(read_some(flood), "") << "the flooding client is still connected";
    // The good client must have outlived the other's removal, and the line is read with no further
    // poll in between.
    server.broadcast("EVENT RECEIVED x");
    EXPECT_EQ(read_some(good), "EVENT RECEIVED x\n");
    close(good);
    close(flood);
}

}  // namespace
}  // namespace chorus::arq
