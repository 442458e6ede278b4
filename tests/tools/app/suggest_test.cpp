// Suggestions for misspelt commands and options: the distance, the choice
// of names close enough, and which word of a refused command line is
// looked up.
#include "app/suggest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using chorus::closest_names;
using chorus::edit_distance;
using chorus::unknown_name_message;

TEST(Suggest, EditDistance) {
    struct Case {
        const char *a, *b;
        std::size_t distance;
    };
    const Case cases[] = {
        {"send", "send", 0},       {"", "abc", 3},         {"abc", "", 3},
        {"recieve", "receive", 1},  // neighbours swapped: one edit, not two
        {"tcn", "tnc", 1},         {"ouput", "output", 1}, {"kitten", "sitting", 3},
        {"devcies", "devices", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " -> " << c.b;
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " -> " << c.a;
    }
}

TEST(Suggest, ClosestNames) {
    const std::vector<std::string> commands{"send", "receive", "channel", "demo", "devices", "tnc"};
    const std::vector<std::string> options{"--output", "--only",   "--rate",    "--fectype",
                                           "--fading", "--txtail", "--txdelay", "--web"};
    struct Case {
        const char *word;
        const std::vector<std::string> &candidates;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"recieve", commands, {"receive"}},
        {"snd", commands, {"send"}},
        {"devies", commands, {"devices"}},
        {"chanel", commands, {"channel"}},
        {"dem", commands, {"demo"}},
        {"xyz", commands, {}},       // three letters, nothing within one edit
        {"transmit", commands, {}},  // a word, not a slip
        {"--ouput", options, {"--output"}},
        {"--txtial", options, {"--txtail"}},
        {"--fec", options, {"--fectype"}},  // a beginning, when nothing is near
        {"--wex", options, {"--web"}},
        {"--fex", options, {}},  // "--web" is two edits from a short word: too far
        {"--tx", options, {"--txtail", "--txdelay"}},
        {"--f", options, {}},  // begins too many names to point at one
    };
    for (const Case &c : cases)
        EXPECT_EQ(closest_names(c.word, c.candidates), c.expected) << c.word;
}

namespace {

// A command with the shape of chorus: a required command, options of each
// command, --version on the main one.
struct Fixture {
    CLI::App app{"test", "chorus"};
    std::string output, dir;
    unsigned rate = 0;
    Fixture() {
        app.set_version_flag("--version", "chorus 0");
        app.require_subcommand(1);
        app.fallthrough();
        CLI::App *send = app.add_subcommand("send", "send");
        send->add_option("-o,--output", output);
        send->add_option("--rate", rate);
        send->add_option("FILE", dir);
        CLI::App *receive = app.add_subcommand("receive", "receive");
        receive->add_option("-d,--dir", dir);
        receive->add_option_group("Audio")->add_option("--channel", rate);
        CLI::App *arq = app.add_subcommand("arq", "arq");
        arq->require_subcommand(1);
        arq->add_subcommand("listen", "listen")->add_option("--call", dir);
        arq->add_subcommand("send", "send")->add_option("--call", dir);
    }
};

}  // namespace

TEST(Suggest, UnknownNameOfRefusedCommandLine) {
    const Fixture f;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {{"recieve"},
         "unknown command 'recieve'; did you mean 'receive'?\n`chorus --help` lists the commands"},
        {{"frobnicate", "x"}, "unknown command 'frobnicate'\n`chorus --help` lists the commands"},
        {{"send", "--ouput", "x.wav"},
         "unknown option '--ouput'; did you mean '--output'?\n`chorus send --help` lists its "
         "options"},
        {{"send", "in.txt", "--ouput=x.wav"},
         "unknown option '--ouput'; did you mean '--output'?\n`chorus send --help` lists its "
         "options"},
        {{"receive", "--chanel", "2"},
         "unknown option '--chanel'; did you mean '--channel'?\n`chorus receive --help` lists "
         "its options"},
        // Another command's option is not offered.
        {{"receive", "--output", "x"},
         "unknown option '--output'\n`chorus receive --help` lists its options"},
        // The main command's own options are valid after a command too.
        {{"send", "--verison"},
         "unknown option '--verison'; did you mean '--version'?\n`chorus send --help` lists its "
         "options"},
        // A command's own commands: the misspelt one is named before the
        // options that only it would know.
        {{"arq", "lisen", "--call", "N0CALL"},
         "unknown command 'lisen'; did you mean 'listen'?\n`chorus arq --help` lists its "
         "commands"},
        {{"arq", "listn"},
         "unknown command 'listn'; did you mean 'listen'?\n`chorus arq --help` lists its "
         "commands"},
        {{"arq", "listen", "--call", "N0CALL"}, std::nullopt},
        // Known names: the fault is elsewhere (a bad value, a missing
        // command, data after --), and the parser's message stands.
        {{"send", "--rate", "abc", "-o", "-"}, std::nullopt},
        {{"send", "--", "--ouput"}, std::nullopt},
        {{"--version"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        EXPECT_EQ(unknown_name_message(f.app, c.args), c.message) << line;
    }
}
