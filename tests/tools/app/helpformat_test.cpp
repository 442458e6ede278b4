// Option types in --help: one notation, whatever check an option has.
#include "app/helpformat.h"

#include <gtest/gtest.h>

using chorus::uniform_ranges;

// The name before the colon stays and the checked type after it goes, so " UINT:INT in [1 -
// 1024]=32" becomes " UINT:1..1024=32", with the leading space and the "=32" default kept.
TEST(HelpFormat, RangesInTheCommandsNotation) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {" INT:INT in [0 - 10000]", " INT:0..10000"},
        {" FLOAT:FLOAT in [-20 - 100]", " FLOAT:-20..100"},
        {" FLOAT:FLOAT in [0.1 - 60]", " FLOAT:0.1..60"},
        {" UINT:INT in [1 - 1024]=32", " UINT:1..1024=32"},
        {" PERCENT:UINT in [0 - 100]", " PERCENT:0..100"},
        // Already in it, or no range: unchanged.
        {" N:1000..5000", " N:1000..5000"},
        {" TEXT:{none,moderate,poor}=none", " TEXT:{none,moderate,poor}=none"},
        {" TEXT", " TEXT"},
    };
    for (const Case &c : cases) EXPECT_EQ(uniform_ranges(c.in), c.out) << c.in;
}

TEST(HelpFormat, CommandsInheritIt) {
    CLI::App app{"test", "chorus"};
    // Comes before add_subcommand because CLI11 gives a subcommand its parent's formatter at
    // creation; one set afterwards would not reach cmd.
    chorus::use_help_formatter(app);
    CLI::App *cmd = app.add_subcommand("send", "send");
    int delay = 0;
    double snr = 0;
    cmd->add_option("--txdelay", delay)->check(CLI::Range(0, 10000));
    // capture_default_str records snr's value at this call, hence the "=0" expected after the
    // range below.
    cmd->add_option("--snr", snr)->check(CLI::Range(-20.0, 100.0))->capture_default_str();
    const std::string help = cmd->help();
    EXPECT_NE(help.find("--txdelay INT:0..10000"), std::string::npos) << help;
    EXPECT_NE(help.find("--snr FLOAT:-20..100=0"), std::string::npos) << help;
    EXPECT_EQ(help.find(" in ["), std::string::npos) << help;
}
