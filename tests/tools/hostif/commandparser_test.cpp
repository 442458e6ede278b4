// The command parser against the lines a host really sends (as a Winlink
// client sends them when it opens the TNC, listens, calls and hangs up),
// and against lines from a faulty or hostile one.
#include "hostif/commandparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace chorus::hostif;

namespace {

// Unwraps a line that is expected to parse. A refusal is recorded as a test failure and a default
// Command is returned, because std::get would throw on the wrong alternative and end the test
// before the remaining lines were tried.
Command parsed_command(std::string_view line) {
    const ParsedLine parsed = parse_command(line);
    const Refusal *refusal = std::get_if<Refusal>(&parsed);
    EXPECT_EQ(refusal, nullptr) << "'" << line << "' refused: " << (refusal ? refusal->reason : "");
    return refusal ? Command{} : std::get<Command>(parsed);
}

// One row of a table: the line as typed, and the name and argument it must parse to. An argument
// of std::monostate means that the line carried none.
struct ClientLine {
    std::string line;
    CommandName name;
    Argument argument;
};

}  // namespace

TEST(CommandParser, TakesEveryLineTheClientSends) {
    // A bare word and a word followed by a space are different requests. "MYCALL" has no argument
    // and asks for the current value, while "GRIDSQUARE " sets an empty string and "MYAUX " an
    // empty list. Trimming the line before looking for that space would turn the second kind into
    // the first.
    const std::vector<ClientLine> client_lines{
        {"INITIALIZE", CommandName::initialize, std::monostate{}},
        {"STATE", CommandName::state, std::monostate{}},
        {"CODEC true", CommandName::codec, true},
        {"PROTOCOLMODE ARQ", CommandName::protocol_mode, ProtocolMode::arq},
        {"ARQTIMEOUT 90", CommandName::arq_timeout, 90},
        {"LISTEN false", CommandName::listen, false},
        {"LISTEN true", CommandName::listen, true},
        {"MYCALL N0BBB", CommandName::mycall, std::string("N0BBB")},
        {"MYCALL N0CCC-7", CommandName::mycall, std::string("N0CCC-7")},
        {"MYCALL", CommandName::mycall, std::monostate{}},
        {"GRIDSQUARE JO59jw", CommandName::gridsquare, std::string("JO59jw")},
        // An empty locator in the client's configuration.
        {"GRIDSQUARE ", CommandName::gridsquare, std::string()},
        {"ARQBW 500MAX", CommandName::arq_bandwidth, Bandwidth{500, false}},
        {"ARQBW 2000FORCED", CommandName::arq_bandwidth, Bandwidth{2000, true}},
        {"ARQBW", CommandName::arq_bandwidth, std::monostate{}},
        {"CWID true", CommandName::cwid, true},
        {"CWID false", CommandName::cwid, false},
        {"VERSION", CommandName::version, std::monostate{}},
        {"ARQCALL N0AAA 10", CommandName::arq_call, CallRequest{"N0AAA", 10}},
        {"DISCONNECT", CommandName::disconnect, std::monostate{}},
        {"ABORT", CommandName::abort, std::monostate{}},
        {"SENDID", CommandName::send_id, std::monostate{}},
        {"MYAUX N0DDD, N0EEE-1", CommandName::myaux, std::vector<std::string>{"N0DDD", "N0EEE-1"}},
        // An empty list of auxiliary calls.
        {"MYAUX ", CommandName::myaux, std::vector<std::string>{}},
        {"AUTOBREAK true", CommandName::autobreak, true},
        {"BUFFER", CommandName::buffer, std::monostate{}},
        {"CLOSE", CommandName::close, std::monostate{}},
    };
    for (const ClientLine &expected : client_lines) {
        const Command command = parsed_command(expected.line);
        EXPECT_EQ(command.name, expected.name) << expected.line;
        // The comparison covers the kind of value as well as the value itself, so a timeout of 90
        // kept as the text "90" would fail here.
        EXPECT_EQ(command.argument, expected.argument) << expected.line;
    }
}

TEST(CommandParser, NormalisesWhatAPersonTypes) {
    // Command words and TRUE match in any case, and extra spaces are dropped. Calls become upper
    // case and lose a "-0" suffix, so n0aaa-0 equals N0AAA. A locator gets upper-case field
    // letters and lower-case subsquare letters. A bandwidth without a suffix counts as not forced,
    // and one trailing comma in a list is ignored.
    const std::vector<ClientLine> typed{
        {"arqcall n0aaa-0 3", CommandName::arq_call, CallRequest{"N0AAA", 3}},
        {"  listen   TRUE  ", CommandName::listen, true},
        {"ArqBw 1000", CommandName::arq_bandwidth, Bandwidth{1000, false}},
        {"gridsquare jo59JW12", CommandName::gridsquare, std::string("JO59jw12")},
        {"mycall n0bbb-a", CommandName::mycall, std::string("N0BBB-A")},
        {"myaux n0ddd,n0eee,", CommandName::myaux, std::vector<std::string>{"N0DDD", "N0EEE"}},
    };
    for (const ClientLine &expected : typed) {
        const Command command = parsed_command(expected.line);
        EXPECT_EQ(command.name, expected.name) << expected.line;
        EXPECT_EQ(command.argument, expected.argument) << expected.line;
    }
}

TEST(CommandParser, RefusesFaultyAndHostileLines) {
    // Several rows aim at one particular slip. 4294967306 is 2^32 + 10, which would wrap to an
    // acceptable 10 in 32 bits. The row with a zero byte passes its length, since the string would
    // otherwise end at that byte. "9x" catches a number parser that stops at the first bad
    // character. The long MYAUX row holds eleven calls, and a comma with nothing before it is
    // refused even though a trailing one is taken.
    const std::vector<std::string> refused{
        "",
        "   ",
        "FOOBAR",
        "FOOBAR baz",
        std::string("MYCALL N0B\0BB", 12),
        "MYCALL N0BBB\x01",
        "MYCALL N0BBB\t",
        "MYCALL \xC3\xA9",
        "LISTEN yes",
        "LISTEN 1",
        "ARQTIMEOUT 29",
        "ARQTIMEOUT 241",
        "ARQTIMEOUT -90",
        "ARQTIMEOUT 99999999999999999999",
        "ARQTIMEOUT 9x",
        "ARQCALL",
        "ARQCALL N0AAA",
        "ARQCALL N0AAA 0",
        "ARQCALL N0AAA 16",
        "ARQCALL N0AAA 4294967306",
        "ARQCALL N0AAA ten",
        "ARQCALL N0AAA-16 10",
        "ARQCALL N0AAAAAA 10",
        "ARQCALL N0 10",
        "ARQCALL N0A@A 10",
        "ARQBW 300MAX",
        "ARQBW MAX",
        "ARQBW 500MIN",
        "ARQBW 99999999999999FORCED",
        "PROTOCOLMODE FOO",
        "GRIDSQUARE JO5",
        "GRIDSQUARE SS00",
        "GRIDSQUARE JO59zz",
        "GRIDSQUARE JO59jwab",
        "MYAUX ,",
        "MYAUX N0DDD,,N0EEE",
        "MYAUX A0A,B0B,C0C,D0D,E0E,F0F,G0G,H0H,I0I,J0J,K0K",
        "INITIALIZE now",
        "DISCONNECT N0AAA",
        "VERSION 1",
        "STATE DISC",
        "BUFFER 10",
    };
    for (const std::string &line : refused) {
        const ParsedLine parsed = parse_command(line);
        const Refusal *refusal = std::get_if<Refusal>(&parsed);
        // This has to be an ASSERT, because the next line reads through the pointer.
        ASSERT_NE(refusal, nullptr) << "taken: '" << line << "'";
        EXPECT_FALSE(refusal->reason.empty()) << line;
    }
}

TEST(CommandParser, EveryByteValueAfterEveryCommandWordIsSafe) {
    // Whatever follows a known word, the parser returns, and a refusal
    // never carries bytes the host could not read back.
    for (const char *word : {"MYCALL ", "MYAUX ", "GRIDSQUARE ", "ARQBW ", "ARQCALL N0AAA ",
                             "ARQTIMEOUT ", "LISTEN "}) {
        // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would
        // never end.
        for (int byte = 0; byte < 256; ++byte) {
            // The trailing "1" puts the byte inside the argument instead of at its end, where
            // trimming might remove it. Some lines become valid this way: the byte '9' gives
            // "ARQTIMEOUT 91". Appending a char also keeps the zero byte in the line.
            const std::string line = std::string(word) + static_cast<char>(byte) + "1";
            const ParsedLine parsed = parse_command(line);
            if (const Refusal *refusal = std::get_if<Refusal>(&parsed)) {
                // A reason that quotes the raw byte is caught here. Bytes from 0x80 up fail
                // whether char is signed (they are negative, below ' ') or unsigned (they are
                // above '~').
                for (const char c : refusal->reason) EXPECT_TRUE(c >= ' ' && c <= '~') << line;
            }
        }
    }
}
