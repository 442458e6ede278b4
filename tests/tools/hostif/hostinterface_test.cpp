// The host interface driven the way a Winlink client drives it: opening
// the TNC, calling out, listening and taking a call, flushing and hanging
// up. Every line it gets is checked the way the client reads it, since a
// line the client cannot read stops the client.
#include "hostif/hostinterface.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hostif/commandline.h"

using namespace chorus::hostif;

namespace {

// Words after which the client reads a value and fails without one.
const std::set<std::string> value_words{"CODEC",      "PTT",      "BUSY",   "CWID",      "LISTEN",
                                        "AUTOBREAK",  "NEWSTATE", "STATE",  "FAULT",     "MYCALL",
                                        "GRIDSQUARE", "VERSION",  "TARGET", "STATUS",    "ARQBW",
                                        "CONNECTED",  "MYAUX",    "BUFFER", "ARQTIMEOUT"};
const std::set<std::string> boolean_words{"CODEC", "PTT", "BUSY", "CWID", "LISTEN", "AUTOBREAK"};
const std::set<std::string> number_words{"BUFFER", "ARQTIMEOUT"};

void expect_client_can_read(const std::string &line) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\r') << line;
    const std::string body = line.substr(0, line.size() - 1);
    for (const char c : body) EXPECT_TRUE(c >= ' ' && c <= '~') << "in '" << body << "'";
    const std::size_t space = body.find(' ');
    const std::string word = body.substr(0, space);
    if (!value_words.count(word)) return;
    ASSERT_NE(space, std::string::npos) << "no value in '" << body << "'";
    const std::string value = body.substr(space + 1);
    EXPECT_NE(value.find_first_not_of(' '), std::string::npos) << "blank value in '" << body << "'";
    if (boolean_words.count(word)) {
        EXPECT_TRUE(value == "TRUE" || value == "FALSE") << body;
    }
    if (number_words.count(word)) {
        EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << body;
    }
}

// Feeds host bytes through the line reader, as the command socket would,
// and returns everything the TNC answers.
class Host {
public:
    HostInterface tnc{"chorus 0.1"};
    std::vector<LinkRequest> requests;

    std::vector<std::string> send(std::string_view bytes) {
        std::vector<std::string> answers;
        reader_.feed(bytes, [&](const CommandLine &line) {
            Response response = tnc.on_command_line(line);
            EXPECT_FALSE(response.lines.empty()) << "unanswered: '" << line.text << "'";
            for (const std::string &answer : response.lines) {
                expect_client_can_read(answer);
                answers.push_back(answer);
            }
            if (response.request) requests.push_back(*response.request);
        });
        return answers;
    }

    // What the client sends when it opens the TNC.
    void open(std::string_view mycall) {
        send("INITIALIZE\rSTATE\rPROTOCOLMODE ARQ\rARQTIMEOUT 90\rLISTEN false\r");
        send("MYCALL " + std::string(mycall) + "\rGRIDSQUARE JO59jw\rARQBW 500MAX\r");
        send("CWID true\rVERSION\r");
    }

private:
    CommandLineReader reader_;
};

std::vector<std::string> checked(const Lines &lines) {
    for (const std::string &line : lines) expect_client_can_read(line);
    return lines;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(HostInterface, AnswersTheClientsOpeningSequence) {
    Host host;
    EXPECT_EQ(host.send("INITIALIZE\r"), Strings{"INITIALIZE\r"});
    EXPECT_EQ(host.send("STATE\r"), Strings{"STATE DISC\r"});
    EXPECT_EQ(host.send("PROTOCOLMODE ARQ\r"), Strings{"PROTOCOLMODE ARQ\r"});
    EXPECT_EQ(host.send("ARQTIMEOUT 90\r"), Strings{"ARQTIMEOUT 90\r"});
    EXPECT_EQ(host.send("LISTEN false\r"), Strings{"LISTEN FALSE\r"});
    EXPECT_EQ(host.send("MYCALL N0BBB\r"), Strings{"MYCALL N0BBB\r"});
    EXPECT_EQ(host.send("GRIDSQUARE JO59jw\r"), Strings{"GRIDSQUARE JO59jw\r"});
    // Bandwidth is chorus's own choice; the host's wish is kept and shown,
    // since the client stops when this command is refused.
    EXPECT_EQ(host.send("ARQBW 2000FORCED\r"), Strings{"ARQBW 2000FORCED\r"});
    EXPECT_EQ(host.send("CWID true\r"), Strings{"CWID TRUE\r"});
    EXPECT_EQ(host.send("VERSION\r"), Strings{"VERSION chorus 0.1\r"});
    EXPECT_EQ(host.send("CODEC true\r"), Strings{"CODEC TRUE\r"});
    EXPECT_EQ(host.tnc.settings().arq_timeout_s, 90);
    EXPECT_EQ(host.tnc.settings().mycall, "N0BBB");
    EXPECT_TRUE(host.requests.empty());
}

TEST(HostInterface, EmptySettingsAreAnsweredWithAValue) {
    // The client sends a blank locator and aux list when none is
    // configured; an answer without a value would stop it.
    Host host;
    EXPECT_EQ(host.send("GRIDSQUARE \r"), Strings{"GRIDSQUARE NONE\r"});
    EXPECT_EQ(host.send("MYAUX \r"), Strings{"MYAUX NONE\r"});
    EXPECT_EQ(host.send("MYAUX N0DDD, N0EEE-1\r"), Strings{"MYAUX N0DDD,N0EEE-1\r"});
    EXPECT_EQ(host.send("MYCALL\r"), Strings{"FAULT MYCALL is not set\r"});
}

TEST(HostInterface, OutgoingCallThatIsAnswered) {
    Host host;
    host.open("N0BBB");
    EXPECT_EQ(host.send("ARQCALL N0AAA 10\r"),
              (Strings{"ARQCALL N0AAA 10\r", "NEWSTATE CONNECTING\r"}));
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0].kind, LinkRequest::Kind::call);
    EXPECT_EQ(host.requests[0].call, (CallRequest{"N0AAA", 10}));
    // A second call while the first is out is refused.
    EXPECT_EQ(host.send("ARQCALL N0ZZZ 10\r"), Strings{"FAULT not from state CONNECTING\r"});

    EXPECT_EQ(checked(host.tnc.linked({"N0AAA", "N0BBB", 500, true})),
              (Strings{"NEWSTATE ISS\r", "CONNECTED N0AAA 500\r"}));
    EXPECT_EQ(host.send("MYCALL\r"), Strings{"MYCALL N0BBB\r"});
    // Data from the host is queued and acknowledged, and drains.
    EXPECT_EQ(checked(host.tnc.queue_changed(58)), Strings{"BUFFER 58\r"});
    EXPECT_EQ(host.send("BUFFER\r"), Strings{"BUFFER 58\r"});
    EXPECT_EQ(checked(host.tnc.turn_changed(false)), Strings{"NEWSTATE IRS\r"});
    EXPECT_TRUE(host.tnc.turn_changed(false).empty());
    EXPECT_EQ(checked(host.tnc.queue_changed(0)), Strings{"BUFFER 0\r"});
    // Identity does not change under a running link.
    EXPECT_EQ(host.send("MYCALL N0XXX\r"), Strings{"FAULT not from state IRS\r"});
    EXPECT_EQ(host.send("SENDID\r"), Strings{"FAULT not from state IRS\r"});
}

TEST(HostInterface, OutgoingCallWithoutAnswerEndsInDisc) {
    // The client waits for NEWSTATE DISC, with no time limit of its own,
    // to learn that a call failed.
    Host host;
    host.open("N0BBB");
    host.send("ARQCALL N0AAA 10\r");
    EXPECT_EQ(checked(host.tnc.link_ended()), (Strings{"DISCONNECTED\r", "NEWSTATE DISC\r"}));
    EXPECT_EQ(host.tnc.state(), LinkState::disconnected);
    EXPECT_TRUE(host.tnc.link_ended().empty());
    EXPECT_EQ(host.send("ARQCALL N0AAA 10\r").size(), 2u);
}

TEST(HostInterface, CallBeforeMycallIsRefused) {
    Host host;
    EXPECT_EQ(host.send("ARQCALL N0AAA 10\r"), Strings{"FAULT MYCALL is not set\r"});
    EXPECT_EQ(host.tnc.state(), LinkState::disconnected);
    EXPECT_TRUE(host.requests.empty());
}

TEST(HostInterface, ListensAndTakesAnIncomingCall) {
    Host host;
    host.open("N0AAA");
    host.send("MYAUX N0DDD\r");
    EXPECT_FALSE(host.tnc.answers_calls_to("N0AAA"));
    EXPECT_EQ(host.send("MYCALL\rLISTEN true\r"), (Strings{"MYCALL N0AAA\r", "LISTEN TRUE\r"}));
    EXPECT_EQ(host.tnc.state(), LinkState::listening);
    EXPECT_TRUE(host.tnc.answers_calls_to("N0AAA"));
    EXPECT_TRUE(host.tnc.answers_calls_to("N0DDD"));
    EXPECT_FALSE(host.tnc.answers_calls_to("N0XYZ"));

    EXPECT_EQ(checked(host.tnc.connect_request_heard()), Strings{"PENDING\r"});
    EXPECT_EQ(checked(host.tnc.connect_request_not_ours()), Strings{"CANCELPENDING\r"});
    // The client takes a link as incoming only when TARGET comes first.
    EXPECT_EQ(checked(host.tnc.linked({"N0BBB", "N0DDD", 500, false})),
              (Strings{"TARGET N0DDD\r", "NEWSTATE IRS\r", "CONNECTED N0BBB 500\r"}));
    EXPECT_FALSE(host.tnc.answers_calls_to("N0AAA"));
    EXPECT_TRUE(host.tnc.connect_request_heard().empty());
    EXPECT_TRUE(host.tnc.linked({"N0CCC", "N0AAA", 500, false}).empty());

    // After the link, listening goes on as the host left it.
    EXPECT_EQ(host.send("DISCONNECT\r"), Strings{"DISCONNECT\r"});
    EXPECT_EQ(host.requests.back().kind, LinkRequest::Kind::disconnect);
    EXPECT_EQ(checked(host.tnc.link_closing()), Strings{"NEWSTATE DISCONNECTING\r"});
    EXPECT_EQ(host.send("DISCONNECT\r"), Strings{"DISCONNECT\r"});
    EXPECT_EQ(checked(host.tnc.link_ended()), (Strings{"DISCONNECTED\r", "NEWSTATE DISC\r"}));
    EXPECT_EQ(host.tnc.state(), LinkState::listening);
    EXPECT_EQ(host.send("LISTEN false\r"), Strings{"LISTEN FALSE\r"});
    EXPECT_EQ(host.tnc.state(), LinkState::disconnected);
}

TEST(HostInterface, DisconnectWhenIdleRestatesDisc) {
    // The client closes a link a second time after it has ended and waits
    // up to 30 s for DISC before it sends ABORT: it gets DISC at once.
    Host host;
    host.open("N0AAA");
    const size_t requests_before = host.requests.size();
    EXPECT_EQ(host.send("DISCONNECT\r"), (Strings{"DISCONNECT\r", "NEWSTATE DISC\r"}));
    EXPECT_EQ(host.send("ABORT\r"), Strings{"ABORT\r"});
    EXPECT_EQ(host.requests.size(), requests_before);
}

TEST(HostInterface, AbortAndCloseAreHandedToTheLink) {
    Host host;
    host.open("N0BBB");
    host.send("ARQCALL N0AAA 10\rABORT\rCLOSE\r");
    ASSERT_EQ(host.requests.size(), 3u);
    EXPECT_EQ(host.requests[1].kind, LinkRequest::Kind::abort);
    EXPECT_EQ(host.requests[2].kind, LinkRequest::Kind::close_host);
}

TEST(HostInterface, RefusesWhatItCannotDoWithAFault) {
    Host host;
    EXPECT_EQ(host.send("PROTOCOLMODE FEC\r"),
              Strings{"FAULT PROTOCOLMODE FEC is not available\r"});
    EXPECT_EQ(host.send("PROTOCOLMODE\r"), Strings{"PROTOCOLMODE ARQ\r"});
    EXPECT_EQ(host.send("TWOTONETEST\r"), Strings{"FAULT unknown command\r"});
    EXPECT_EQ(host.send(std::string(300, 'A') + "\rSTATE\r"),
              (Strings{"FAULT command line too long\r", "STATE DISC\r"}));
}

TEST(HostInterface, BusyAndPttNotices) {
    Host host;
    EXPECT_EQ(checked(host.tnc.busy_changed(true)), Strings{"BUSY TRUE\r"});
    EXPECT_TRUE(host.tnc.busy_changed(true).empty());
    EXPECT_EQ(checked(host.tnc.busy_changed(false)), Strings{"BUSY FALSE\r"});
    EXPECT_EQ(checked(host.tnc.ptt_changed(true)), Strings{"PTT TRUE\r"});
    EXPECT_EQ(checked(host.tnc.ptt_changed(false)), Strings{"PTT FALSE\r"});
}

TEST(HostInterface, RandomBytesAreAlwaysAnsweredReadably) {
    // Every complete line gets at least one answer (Host::send checks it),
    // and every answer is one the client can read.
    Host host;
    std::uint32_t state = 777;
    std::string junk;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1664525u + 1013904223u;
        // Mostly printable, with terminators and control bytes mixed in.
        const auto r = static_cast<std::uint8_t>(state >> 24);
        junk.push_back(r < 16   ? '\r'
                       : r < 24 ? static_cast<char>(r)
                                : static_cast<char>(' ' + r % 95));
    }
    for (std::size_t at = 0; at < junk.size(); at += 4096) host.send(junk.substr(at, 4096));
    host.send("\rSTATE\r");
    EXPECT_EQ(host.send("STATE\r"), Strings{"STATE DISC\r"});
}
