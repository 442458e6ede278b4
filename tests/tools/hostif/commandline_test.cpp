// Splitting the command stream: lines split across reads anywhere, the
// terminators hosts and people use, and overlong lines that must neither
// grow memory nor swallow the line after them.
#include "hostif/commandline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace chorus::hostif;

namespace {

// Lines as the reader yields them, an overlong one as "<too long>".
std::vector<std::string> lines_of(CommandLineReader &reader, std::string_view bytes) {
    std::vector<std::string> lines;
    reader.feed(bytes, [&](const CommandLine &line) {
        lines.push_back(line.too_long ? "<too long>" : std::string(line.text));
    });
    return lines;
}

}  // namespace

TEST(CommandLineReader, TakesCrLfAndCrLfAtAnySplit) {
    const std::string stream = "INITIALIZE\rMYCALL N0BBB\nLISTEN true\r\n\r\nSTATE\r";
    const std::vector<std::string> want{"INITIALIZE", "MYCALL N0BBB", "LISTEN true", "STATE"};
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        CommandLineReader reader;
        std::vector<std::string> got = lines_of(reader, std::string_view(stream).substr(0, split));
        for (const std::string &line : lines_of(reader, std::string_view(stream).substr(split))) {
            got.push_back(line);
        }
        EXPECT_EQ(got, want) << "split at " << split;
    }
}

TEST(CommandLineReader, ByteByByteKeepsThePartialLine) {
    CommandLineReader reader;
    std::vector<std::string> got;
    for (const char c : std::string("ARQCALL N0AAA 10\r")) {
        for (const std::string &line : lines_of(reader, std::string_view(&c, 1))) {
            got.push_back(line);
        }
    }
    EXPECT_EQ(got, std::vector<std::string>{"ARQCALL N0AAA 10"});
}

TEST(CommandLineReader, OverlongLineIsReportedOnceAndTheNextLineSurvives) {
    CommandLineReader reader(16);
    std::vector<std::string> got = lines_of(reader, std::string(16, 'A') + "\r");
    EXPECT_EQ(got, std::vector<std::string>{std::string(16, 'A')});

    // A megabyte without a terminator, in pieces, then the end of it and a
    // good line.
    for (int i = 0; i < 1024; ++i) {
        EXPECT_TRUE(lines_of(reader, std::string(1024, 'X')).empty());
    }
    got = lines_of(reader, "XX\rSTATE\r");
    EXPECT_EQ(got, (std::vector<std::string>{"<too long>", "STATE"}));
}

TEST(CommandLineReader, ControlBytesOtherThanTerminatorsStayInTheLine) {
    // The parser refuses them; the reader must not split or drop on them.
    CommandLineReader reader;
    const std::string line("MY\0CALL\x7F\x1B", 10);
    EXPECT_EQ(lines_of(reader, line + "\r"), std::vector<std::string>{line});
}
