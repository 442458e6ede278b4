/*
 * Checks the station's control port in two layers: ControlledEnd turns command lines into replies,
 * queued files and calls, and ControlServer carries lines and replies over TCP. DeskFixture drives
 * the first without a socket: command() replies at once or, for a SEND being read, leaves the
 * reply to be fetched from answers(). ServedControl drives the second with a handler that echoes,
 * so its tests see only how lines are split, refused and answered. The server reads and replies to
 * lines as poll() is called, so a test writes to its socket, turns the loop and then reads.
 */
#include "arq/arqcontrol.h"
#include "support/testclients.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "arq/arqladder.h"
#include "base/io.h"

namespace chorus::arq {
namespace {

using test::closed_by_peer;
using test::connect_to;
using test::read_text;

namespace fs = std::filesystem;

// A station with a folder to send from, holding report.txt (300 bytes).
struct DeskFixture {
    // With sending false the folder's name is passed as empty, which turns SEND off. A read
    // function given here takes the place of the file reader, which lets a test hold a read back.
    explicit DeskFixture(bool sending = true,
                         std::function<std::vector<uint8_t>(const std::string &)> read = nullptr)
        : folder(make_folder()),
          listener(ListenerOptions{"W1AW", {}}, ListenerHandlers{}),
          desk(
              ControlledEnd::Options{.call = "W1AW",
                                     .timing = {},
                                     .block = 16,
                                     .send_dir = sending ? folder.string() : "",
                                     .read = std::move(read),
                                     .event = [this](const std::string &l) { events.push_back(l); },
                                     .log = nullptr},
              listener) {
        // The temporary stream closes at the end of the statement, so the whole file is written
        // before a test can ask for it.
        std::ofstream(folder / "report.txt") << std::string(300, 'r');
    }
    // remove_all deletes a symbolic link itself and does not follow it, so a link to a file
    // outside the folder leaves that file alone.
    ~DeskFixture() { fs::remove_all(folder); }
    // mkdtemp replaces the X's in place, so it needs a writable buffer. Each fixture gets a folder
    // of its own, and two in one test do not meet.
    static fs::path make_folder() {
        std::string name = (fs::temp_directory_path() / "chorus-desk-XXXXXX").string();
        return mkdtemp(name.data());
    }
    // The reply's last line; a SEND's once its file is read.
    std::string say(const std::string &line, ControlClient client = 1) {
        // No value means the reply is put off: it is then polled for through answers(), and a
        // reply that never comes turns into "no answer", which fails the caller's comparison with
        // a readable text.
        if (auto r = desk.command(line, 1, client)) return r->back();
        std::vector<ControlledEnd::Answer> got;
        test::eventually([&] {
            got = desk.answers(1);
            return !got.empty();
        });
        return got.empty() ? "no answer" : got.back().lines.back();
    }
    // The order of these members matters: desk is given the folder's path and the listener, so
    // both have to be built before it.
    fs::path folder;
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
    // A command is known in lower case too, and the unknown one is quoted without its argument.
    // The escape byte comes back as the four characters \x1B, so a reply shown on a terminal
    // cannot drive it.
    for (const Case c :
         {Case{"status", "OK listening, 0 files queued"},
          Case{"CONNECT not a call", "ERROR not a call sign: 'not a call'"},
          Case{"SEND", "ERROR SEND needs a file"}, Case{"DISCONNECT", "ERROR no call in progress"},
          Case{"RECEIVE", "OK 0 files received"},
          Case{"FORMAT C:",
               "ERROR unknown command 'FORMAT' (STATUS, CONNECT, SEND, RECEIVE, DISCONNECT)"},
          Case{"CONNECT \x1b[2J", "ERROR not a call sign: '\\x1B[2J'"}})
        EXPECT_EQ(f.say(c.line), c.reply) << c.line;
    // Both CONNECT lines were refused, so no call may have been started.
    EXPECT_FALSE(f.desk.next_transmission()) << "an error put something on the air";
}

// SEND reads only regular files under the folder the operator named, of
// at most what a file can be, and never on the station's thread.
TEST(ArqControl, SendTakesOnlyRegularFilesFromItsFolder) {
    DeskFixture f;
    // The replies quote the folder with its links resolved. Where the temporary directory is
    // itself reached through a link, the plain path would not match.
    const std::string dir = fs::canonical(f.folder).string();
    // Opening a fifo to read normally blocks until someone writes to it, so this one has to be
    // refused by its type.
    ASSERT_EQ(mkfifo((f.folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(f.folder / "sub");
    // The name lies in the folder but the target does not: the check has to go by where the link
    // leads.
    fs::create_symlink("/etc/passwd", f.folder / "outside");
    // One byte more than max_blocks blocks of 16 bytes, the block size the fixture sets. The
    // conversion to size_t makes the product wide enough.
    std::ofstream(f.folder / "huge.bin")
        << std::string(std::size_t{fileframes::max_blocks} * 16 + 1, 'h');
    struct Case {
        std::string line, reply;
    };
    // The folder does not count as being inside itself. An absolute path is accepted as long as it
    // leads into the folder.
    for (const Case &c :
         {Case{"SEND /etc/passwd", "ERROR /etc/passwd: not in " + dir},
          Case{"SEND ../../../etc/passwd", "ERROR ../../../etc/passwd: not in " + dir},
          Case{"SEND outside", "ERROR outside: not in " + dir},
          Case{"SEND " + dir, "ERROR " + dir + ": not in " + dir},
          Case{"SEND pipe", "ERROR " + dir + "/pipe: not a regular file"},
          Case{"SEND sub", "ERROR " + dir + "/sub: not a regular file"},
          Case{"SEND missing", "ERROR " + dir + "/missing: no such file"},
          Case{"SEND huge.bin", "ERROR " + dir + "/huge.bin: longer than " +
                                    std::to_string(std::size_t{fileframes::max_blocks} * 16) +
                                    " bytes"},
          Case{"SEND report.txt", "OK queued report.txt"},
          Case{"SEND " + dir + "/report.txt", "OK queued report.txt"}})
        EXPECT_EQ(f.say(c.line), c.reply) << c.line;
    // The same file asked for twice, by two spellings, is queued twice; the refused ones leave
    // nothing behind.
    EXPECT_EQ(f.say("STATUS"), "OK listening, 2 files queued");

    DeskFixture off(false);
    EXPECT_EQ(off.say("SEND report.txt"),
              "ERROR SEND is off: the station sends files only from a folder named with "
              "--send-dir");
}

TEST(ArqControl, ASlowReadHoldsNothingAndTheQueueIsBounded) {
    // Atomic because the reader waits on it from another thread. It is declared before the
    // fixture, so it outlives the reader that refers to it.
    std::atomic<bool> release{false};
    DeskFixture f(true, [&release](const std::string &path) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return read_regular_file(path, 1000);
    });
    // If the file were read on this thread, the call would never return, since release is set only
    // further down.
    EXPECT_FALSE(f.desk.command("SEND report.txt", 1, 7)) << "the reply waits for the read";
    // Meanwhile the station answers and ticks.
    EXPECT_EQ(f.say("STATUS", 8), "OK listening, 0 files queued");
    // A tick while the read is held must neither wait for it nor produce an answer early.
    f.desk.on_tick(2, false);
    EXPECT_TRUE(f.desk.answers(2).empty());
    release = true;
    std::vector<ControlledEnd::Answer> got;
    ASSERT_TRUE(test::eventually([&] {
        got = f.desk.answers(3);
        return !got.empty();
    }));
    // The answer carries the number of the client that sent the SEND, although client 8 has asked
    // something since.
    EXPECT_EQ(got[0].client, 7u);
    EXPECT_EQ(got[0].lines, std::vector<std::string>{"OK queued report.txt"});

    // Starts at 1 because the file above is queued already. The loop fills the queue to exactly
    // max_queue, and the next SEND is the first one refused.
    for (std::size_t i = 1; i < ControlledEnd::max_queue; ++i)
        EXPECT_EQ(f.say("SEND report.txt"), "OK queued report.txt") << i;
    EXPECT_EQ(f.say("SEND report.txt"),
              "ERROR " + std::to_string(ControlledEnd::max_queue) + " files queued already");
}

TEST(ArqControl, ConnectAndSendCallTheStationAndHangUpDisconnects) {
    DeskFixture f;
    // The call sign is taken in lower case and given back in upper case. CONNECT only names the
    // peer; the call starts once there is a file to send.
    EXPECT_EQ(f.say("CONNECT n0call"), "OK peer N0CALL");
    EXPECT_EQ(f.say("SEND report.txt"), "OK queued report.txt");
    EXPECT_TRUE(f.desk.calling());
    // The file has left the queue for the call, hence 0 files while calling.
    EXPECT_EQ(f.say("STATUS"), "OK calling N0CALL, 0 files queued");
    auto call = f.desk.next_transmission();
    ASSERT_TRUE(call);
    const auto frame = parse(call->frames.front());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, Kind::connect);
    EXPECT_EQ(frame->from, "W1AW");
    EXPECT_EQ(frame->to, "N0CALL");
    // A connect goes out at the control rung, not at a rung chosen for file bursts.
    EXPECT_EQ(call->rung, control_rung);
    EXPECT_EQ(f.events, std::vector<std::string>{"EVENT CALLING N0CALL"});

    EXPECT_EQ(f.say("DISCONNECT"), "OK hanging up");
    // The call is checked to be over after the next tick, not straight after the command's reply.
    f.desk.on_tick(2, false);
    EXPECT_FALSE(f.desk.calling());
    // A lower bound only: what matters is that the last event says how the call ended.
    ASSERT_GE(f.events.size(), 3u);
    EXPECT_EQ(f.events.back(), "EVENT CALL ENDED given up: hung up by the operator");
}

// A server on a port the system picks (port 0), read back with port(). The handler answers with
// the first eight characters of the line, so even the longest line gives a short reply.
struct ServedControl {
    explicit ServedControl(std::size_t max_clients = 8)
        : server({.port = 0, .bind = "localhost", .max_clients = max_clients}) {}
    // A few turns of the station's loop.
    void serve() {
        // Twenty turns with 5 ms between them, about 100 ms, leave time for accepting, reading,
        // replying and closing to fall in different polls.
        for (int i = 0; i < 20; ++i) {
            server.poll([this](ControlClient, const std::string &line) {
                heard.push_back(line);
                return std::vector<std::string>{"OK you said " + line.substr(0, 8)};
            });
            usleep(5000);
        }
    }
    ControlServer server;
    // Every line that reached the handler, so a test can show that none did.
    std::vector<std::string> heard;
};

TEST(ArqControl, ServerAnswersLinesAndDropsAClientWhoseLineIsTooLong) {
    struct Case {
        std::string sent;
        const char *answer;
        // When true, the server has to close the connection after its answer; when false, the
        // connection is not looked at further.
        bool dropped;
        bool half_closed = false;  // the client stops sending, still reads
    };
    // Exactly the limit, without a line end. The rows below show that neither "\n" nor "\r\n"
    // counts towards it, and that one character more is refused whether or not the newline has
    // come.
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
        // The server now sees the end of the input, but the reply still has to go out before it
        // closes.
        if (c.half_closed) shutdown(fd, SHUT_WR);
        s.serve();
        EXPECT_EQ(read_text(fd, std::strlen(c.answer)), c.answer) << c.sent.size() << " bytes";
        if (c.dropped) {
            EXPECT_TRUE(closed_by_peer(fd)) << c.sent.size() << " bytes";
        }
        close(fd);
    }
}

// A web page can make a browser send a request to the port (curl
// --http0.9 does the same by hand): the lines of the request are never
// commands, and whatever follows them in the body is never read.
TEST(ArqControl, ServerHangsUpOnAnythingThatLooksLikeHttp) {
    // Four openings: a full request line, one without a version, the CONNECT that HTTP shares with
    // this port's own commands, and a header with no request line before it. Each has a SEND
    // behind it in the same piece.
    for (const std::string request :
         {"POST / HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Length: 20\r\n\r\n\nSEND x\nCONNECT "
          "EV1L\n",
          "GET /\r\nSEND x\n", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\nSEND x\n",
          "Host: 127.0.0.1\r\nSEND x\n"}) {
        ServedControl s;
        const int fd = connect_to(s.server.port());
        ASSERT_EQ(send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        s.serve();
        const std::string refusal = "ERROR not a web server: this port takes command lines only\n";
        EXPECT_EQ(read_text(fd, refusal.size()), refusal) << request;
        EXPECT_TRUE(closed_by_peer(fd)) << request;
        // The reply alone would not show this: the handler must not have seen the first line or
        // the commands after it.
        EXPECT_TRUE(s.heard.empty()) << request;
        close(fd);
    }
    struct Case {
        const char *line;
        bool http;
    };
    // A colon counts in the first word, as in a header, but not in an argument such as a:b.txt,
    // nor with nothing before it. A file named HTTP/1.1 is refused as the price of the rule, and
    // the method is matched in upper case only.
    for (const Case c :
         {Case{"GET / HTTP/1.0", true}, Case{"OPTIONS * HTTP/1.1", true},
          Case{"User-Agent: curl/8", true}, Case{"x-chorus: 1", true}, Case{"CONNECT W1AW", false},
          Case{"SEND a:b.txt", false}, Case{"SEND HTTP/1.1", true}, Case{"STATUS", false},
          Case{"get /", false}, Case{":", false}})
        EXPECT_EQ(looks_like_http(c.line), c.http) << c.line;
}

// While a reply is put off, the client's further lines wait and are
// answered in order after it; other clients are served meanwhile.
TEST(ArqControl, ServerKeepsAClientsRepliesInOrder) {
    ControlServer server({.port = 0, .bind = "localhost", .max_clients = 8});
    std::optional<ControlClient> waiting;
    // The return type is spelled out because the two branches return different types, which a
    // lambda cannot deduce. For SLOW the client's number is kept, so that the test can answer it
    // later.
    const auto serve = [&] {
        for (int i = 0; i < 20; ++i) {
            server.poll([&](ControlClient c,
                            const std::string &line) -> std::optional<std::vector<std::string>> {
                if (line == "SLOW") {
                    waiting = c;
                    return std::nullopt;
                }
                return std::vector<std::string>{"OK " + line};
            });
            usleep(5000);
        }
    };
    const int a = connect_to(server.port());
    const int b = connect_to(server.port());
    // Sent in one piece, so ONE and TWO are already with the server while SLOW has no reply.
    const std::string ahead = "SLOW\nONE\nTWO\n";
    ASSERT_EQ(send(a, ahead.data(), ahead.size(), 0), static_cast<ssize_t>(ahead.size()));
    ASSERT_EQ(send(b, "B\n", 2, 0), 2);
    serve();
    EXPECT_EQ(read_text(b, 5), "OK B\n");
    ASSERT_TRUE(waiting);
    // Gives the reply that was put off; the polls after it go on to the lines held back.
    server.answer(*waiting, {"OK slow"});
    serve();
    // 22 bytes are the three replies together: 8 for "OK slow", then 7 and 7, with their newlines.
    EXPECT_EQ(read_text(a, 22), "OK slow\nOK ONE\nOK TWO\n");
    // Sending ahead without end while waiting hangs up.
    waiting.reset();
    // Empty lines count as well: after SLOW come max_waiting_input + 1 newlines, one byte more
    // than may wait.
    const std::string flood = "SLOW\n" + std::string(ControlServer::max_waiting_input + 1, '\n');
    ASSERT_EQ(send(b, flood.data(), flood.size(), 0), static_cast<ssize_t>(flood.size()));
    serve();
    EXPECT_NE(read_text(b, 200).find("ERROR too many lines sent ahead"), std::string::npos);
    EXPECT_TRUE(closed_by_peer(b));
    for (int fd : {a, b}) close(fd);
}

TEST(ArqControl, EventsReachEveryClientAndAFullHouseRefusesNewcomers) {
    ServedControl s(2);
    const int a = connect_to(s.server.port());
    const int b = connect_to(s.server.port());
    // Both places have to be taken before the third client connects, or it might be let in instead
    // of one of them.
    s.serve();
    const int third = connect_to(s.server.port());
    s.serve();
    EXPECT_EQ(read_text(third, 100), "ERROR too many clients\n");
    EXPECT_TRUE(closed_by_peer(third));
    // No poll follows before the clients read, so broadcast() has to write to the sockets itself.
    s.server.broadcast("EVENT RECEIVED x");
    for (int fd : {a, b}) EXPECT_EQ(read_text(fd, 17), "EVENT RECEIVED x\n");
    for (int fd : {a, b, third}) close(fd);
}

// As the TNC's ports do: a client that reaches the machine over either
// family finds the station.
TEST(ArqControl, AnyBindListensOnEveryAddressFamily) {
    // Opened only to find out whether the machine has IPv6 at all; without it the test is skipped
    // rather than failed.
    const int v6 = socket(AF_INET6, SOCK_STREAM, 0);
    if (v6 < 0) GTEST_SKIP() << "no IPv6 on this machine";
    close(v6);
    ControlServer server({.port = 0, .bind = "any", .max_clients = 8});
    // Both families are tried on the one number port() gives, so they have to share it. No poll is
    // needed, since the system completes a connection to a listening socket before it is accepted.
    for (const char *host : {"127.0.0.1", "::1"}) {
        const int fd = connect_to(server.port(), 0, host);
        close(fd);
    }
}

}  // namespace
}  // namespace chorus::arq
