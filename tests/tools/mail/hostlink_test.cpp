// Two mail stations linked through a simulated path, each driven the way
// a mail client drives it: command lines and data frames in, notices and
// framed data out.
// uses: arq hostif
#include <gtest/gtest.h>

#include <algorithm>

#include "mail/hostlink.h"
#include "support/arqwire.h"
#include "support/randombytes.h"

namespace chorus::mail {
namespace {

// What one client sees: the lines (without CR) and the data frames, each
// with the time it came.
struct Client {
    explicit Client(const std::string &call, uint16_t session = 42)
        : link({.version = "chorus test",
                .timing = {},
                .bandwidth_hz = 2000,
                .session_number = [session] { return session; }},
               [this, call](const std::string &l) { log += call + ": " + l + "\n"; }) {}

    void command(const std::string &line, double now) { link.command_bytes(line + "\r", now); }
    void data(const std::vector<uint8_t> &payload, double now) {
        std::vector<uint8_t> frame{static_cast<uint8_t>(payload.size() >> 8),
                                   static_cast<uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        link.data_bytes(frame, now);
    }
    // Takes what the link has for the client.
    void read(double now) {
        for (char ch : link.take_command_output()) {
            if (ch != '\r') {
                partial += ch;
                continue;
            }
            lines.push_back(partial);
            line_times.push_back(now);
            partial.clear();
        }
        const auto d = link.take_data_output();
        stream.insert(stream.end(), d.begin(), d.end());
        while (stream.size() >= 2) {
            const std::size_t n = stream[0] << 8 | stream[1];
            if (stream.size() < 2 + n) break;
            ASSERT_GE(n, 4u) << "a frame without data";
            ASSERT_LE(n, 3 + hostif::max_payload_to_host);
            EXPECT_EQ(std::string(stream.begin() + 2, stream.begin() + 5), "ARQ");
            got.insert(got.end(), stream.begin() + 5, stream.begin() + 2 + static_cast<long>(n));
            if (first_data < 0) first_data = now;
            last_data = now;
            stream.erase(stream.begin(), stream.begin() + 2 + static_cast<long>(n));
        }
    }
    double when(const std::string &line) const {
        const auto it = std::find(lines.begin(), lines.end(), line);
        return it == lines.end() ? -1 : line_times[static_cast<std::size_t>(it - lines.begin())];
    }
    bool saw(const std::string &line) const { return when(line) >= 0; }

    HostLink link;
    std::string log, partial;
    std::vector<std::string> lines;
    std::vector<double> line_times;
    std::vector<uint8_t> stream, got;
    double first_data = -1, last_data = -1;
};

void open(Client &c, const std::string &call, bool listen, double now) {
    for (const std::string &l :
         std::vector<std::string>{"INITIALIZE", "STATE", "PROTOCOLMODE ARQ", "ARQTIMEOUT 90",
                                  "LISTEN false", "MYCALL " + call, "ARQBW 500MAX", "CWID true"})
        c.command(l, now);
    if (listen) c.command("LISTEN true", now);
}

TEST(HostLink, TwoClientsExchangeBytesAndCloseAsAMailClientDoes) {
    Client a("A"), b("B");
    arq::Wire wire(a.link, b.link, 1);
    wire.loss[0] = 0.1;
    wire.loss[1] = 0.1;
    open(a, "N0AAA", false, 0);
    open(b, "N0BBB", true, 0);
    a.command("ARQCALL N0BBB 10", 0);
    const auto greeting = random_bytes(200, 1), proposal = random_bytes(3000, 2);
    bool greeted = false, proposed = false, closing = false;
    wire.run(
        [&] {
            const double now = wire.now();
            a.read(now);
            b.read(now);
            if (b.saw("CONNECTED N0AAA 2000") && !greeted) {
                b.data(greeting, now);
                greeted = true;
            }
            if (a.got.size() == greeting.size() && !proposed) {
                a.data(proposal, now);
                proposed = true;
            }
            // The client closes once the other station has confirmed all.
            if (b.got.size() == proposal.size() && a.saw("BUFFER 0") &&
                a.lines.back() == "BUFFER 0" && !closing) {
                a.command("DISCONNECT", now);
                closing = true;
            }
            return a.saw("DISCONNECTED") && b.saw("DISCONNECTED") && a.saw("NEWSTATE DISC") &&
                   b.lines.back() == "NEWSTATE DISC";
        },
        900);
    SCOPED_TRACE(a.log + b.log);
    EXPECT_EQ(b.got, proposal);
    EXPECT_EQ(a.got, greeting);
    // The called client learns of an incoming link in the order it needs.
    ASSERT_TRUE(b.saw("TARGET N0BBB"));
    EXPECT_LE(b.when("TARGET N0BBB"), b.when("CONNECTED N0AAA 2000"));
    EXPECT_TRUE(a.saw("NEWSTATE CONNECTING"));
    EXPECT_TRUE(a.saw("CONNECTED N0BBB 2000"));
    // Data comes a moment after CONNECTED, and DISCONNECTED after the data.
    EXPECT_GE(a.first_data, a.when("CONNECTED N0BBB 2000") + 0.3);
    EXPECT_GE(b.when("DISCONNECTED"), b.last_data + 0.3);
    // Each data frame was answered with the bytes still waiting.
    EXPECT_TRUE(a.saw("BUFFER 3000"));
    EXPECT_TRUE(b.saw("BUFFER 200"));
}

TEST(HostLink, CallsThatFailAndCancelsEndInDisc) {
    struct Case {
        const char *what;
        bool cancel;
    };
    for (const Case c : {Case{"nobody answers", false}, Case{"the client cancels", true}}) {
        Client a("A"), b("B");
        arq::Wire wire(a.link, b.link, 2);
        open(a, "N0AAA", false, 0);
        open(b, "N0BBB", false, 0);  // not listening
        a.command("ARQCALL N0BBB 2", 0);
        bool cancelled = false;
        wire.run(
            [&] {
                a.read(wire.now());
                if (c.cancel && !cancelled && wire.now() > 2) {
                    a.command("DISCONNECT", wire.now());
                    cancelled = true;
                }
                return a.saw("NEWSTATE DISC");
            },
            300);
        SCOPED_TRACE(a.log);
        EXPECT_TRUE(a.saw("DISCONNECTED")) << c.what;
        EXPECT_TRUE(a.saw("NEWSTATE DISC")) << c.what;
        if (c.cancel) {
            EXPECT_LT(wire.now(), 5) << c.what;
        }
        b.read(wire.now());
        EXPECT_FALSE(b.saw("CONNECTED N0AAA 2000")) << c.what;
    }
}

TEST(HostLink, HostileClientInputIsAnsweredAndChangesNothing) {
    Client a("A");
    open(a, "N0AAA", false, 0);
    a.read(0);
    const std::size_t before = a.lines.size();
    // Data with no link, an overlong line, bytes that are no command, a
    // frame announced longer than any client sends, split anywhere.
    a.data(random_bytes(100, 3), 1);
    a.link.command_bytes(std::string(5000, 'X') + "\r", 1);
    a.link.command_bytes(std::string("\x01\xff MYCALL\r", 10), 1);
    a.link.data_bytes(std::vector<uint8_t>{0xff}, 1);
    a.command("STATE", 1);
    a.read(1);
    ASSERT_GT(a.lines.size(), before);
    EXPECT_EQ(a.lines[before], "BUFFER 0");
    EXPECT_EQ(a.lines.back(), "STATE DISC");
    EXPECT_EQ(std::count_if(a.lines.begin() + static_cast<long>(before), a.lines.end(),
                            [](const std::string &l) { return l.rfind("FAULT", 0) == 0; }),
              2);
}

TEST(HostLink, AClientThatGoesAwayEndsItsLink) {
    Client a("A"), b("B");
    arq::Wire wire(a.link, b.link, 3);
    open(a, "N0AAA", false, 0);
    open(b, "N0BBB", true, 0);
    a.command("ARQCALL N0BBB 5", 0);
    bool gone = false;
    wire.run(
        [&] {
            a.read(wire.now());
            b.read(wire.now());
            if (!gone && a.saw("CONNECTED N0BBB 2000")) {
                a.link.host_gone(wire.now());
                gone = true;
            }
            return b.saw("DISCONNECTED");
        },
        300);
    SCOPED_TRACE(a.log + b.log);
    EXPECT_TRUE(b.saw("NEWSTATE DISC"));
    // The next client starts afresh: calls are not answered until it asks.
    EXPECT_FALSE(a.link.host().settings().listen);
    EXPECT_EQ(a.link.stream()->phase(), arq::StreamEnd::Phase::idle);
}

// The calling station starts afresh and calls again while the called one
// still holds the first link: the first link's end reaches its client
// before the second link's CONNECTED, or the client would take the new
// link for ended.
TEST(HostLink, ALinkThatReplacesAnotherComesAfterTheOthersEnd) {
    Client a("A"), a2("A2", 43), b("B");
    arq::Wire wire(a.link, b.link, 4);
    open(a, "N0AAA", false, 0);
    open(a2, "N0AAA", false, 0);
    open(b, "N0BBB", true, 0);
    a.command("ARQCALL N0BBB 5", 0);
    bool restarted = false;
    wire.run(
        [&] {
            a.read(wire.now());
            a2.read(wire.now());
            b.read(wire.now());
            if (!restarted && a.saw("CONNECTED N0BBB 2000")) {
                wire.replace(0, a2.link);
                a2.command("ARQCALL N0BBB 5", wire.now());
                restarted = true;
            }
            return a2.saw("CONNECTED N0BBB 2000");
        },
        300);
    SCOPED_TRACE(a.log + a2.log + b.log);
    const auto connected = [&](std::size_t nth) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < b.lines.size(); ++i)
            if (b.lines[i] == "CONNECTED N0AAA 2000" && ++seen == nth) return i;
        return b.lines.size();
    };
    const auto ended = std::find(b.lines.begin(), b.lines.end(), "DISCONNECTED") - b.lines.begin();
    ASSERT_LT(connected(2), b.lines.size());
    EXPECT_LT(connected(1), static_cast<std::size_t>(ended));
    EXPECT_LT(static_cast<std::size_t>(ended), connected(2));
}

}  // namespace
}  // namespace chorus::mail
