// Settings from a TOML file: keys set what the options of the same name
// would, the command line wins, and every fault names the file and line.
#include "app/tomlconfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Settings {
    int persist = 63;
    std::string ptt = "vox";
    bool pty = false;
    double idle = 0;
};

// A command shaped like the TNC's: a ranged number, a string, a flag and an
// option that runs a function.
void add_options(CLI::App &cmd, Settings &s) {
    cmd.add_option("--persist", s.persist)->check(CLI::Range(0, 255));
    cmd.add_option("--ptt", s.ptt);
    cmd.add_flag("--pty", s.pty);
    cmd.add_option_function<double>("--idle-timeout", [&s](double v) { s.idle = v; });
}

std::string write_file(const std::string &text) {
    const std::string path = testing::TempDir() + "/settings.toml";
    std::ofstream(path) << text;
    return path;
}

// Parses args, then applies the file; returns the error text or "".
std::string run(const std::string &toml, std::vector<std::string> args, Settings &s) {
    CLI::App cmd{"test", "tnc"};
    add_options(cmd, s);
    args.insert(args.begin(), "tnc");
    std::vector<const char *> argv;
    for (const auto &a : args) argv.push_back(a.c_str());
    cmd.parse(static_cast<int>(argv.size()), argv.data());
    try {
        chorus::apply_toml_config(cmd, write_file(toml));
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(TomlConfig, FileSetsWhatTheCommandLineLeaves) {
    Settings s;
    const std::string toml =
        "# station\npersist = 200\nptt = \"cm108:/dev/hidraw0\"\npty = true\n"
        "idle-timeout = 2.5\n";
    EXPECT_EQ(run(toml, {"--persist", "10"}, s), "");
    EXPECT_EQ(s.persist, 10);  // the command line wins
    EXPECT_EQ(s.ptt, "cm108:/dev/hidraw0");
    EXPECT_TRUE(s.pty);
    EXPECT_DOUBLE_EQ(s.idle, 2.5);
}

TEST(TomlConfig, FaultsNameFileAndLine) {
    struct Case {
        const char *toml;
        const char *error;  // after "settings.toml:"
    };
    const Case cases[] = {
        {"ptt = \"vox\"\npersist = 300\n", "2: --persist: Value 300 not in range"},
        {"\n\nbogus = 1\n", "3: unknown key 'bogus'"},
        {"config = \"other.toml\"\n", "1: unknown key 'config'"},
        {"help = true\n", "1: unknown key 'help'"},
        {"persist = [1, 2]\n", "1: persist: give a string, a number or true/false, not a list"},
        {"[ptt]\nx = 1\n", "1: ptt: give a string, a number or true/false, not a table"},
        {"persist = \"many\"\n", "1: "},
        {"ptt = \"vox\"\npersist =\n", "2: "},
    };
    for (const auto &c : cases) {
        Settings s;
        const std::string error = run(c.toml, {}, s);
        EXPECT_NE(error.find(std::string("settings.toml:") + c.error), std::string::npos)
            << c.toml << " -> " << error;
    }
    Settings s;
    CLI::App cmd{"test", "tnc"};
    add_options(cmd, s);
    EXPECT_THROW(chorus::apply_toml_config(cmd, testing::TempDir() + "/none.toml"),
                 std::runtime_error);
}

TEST(TomlConfig, DefaultLocationPrefersTheUsersFile) {
    const std::string dir = testing::TempDir() + "/xdg";
    std::filesystem::create_directories(dir + "/chorus");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    EXPECT_EQ(chorus::default_config_file("nothing-here.toml"), "");
    std::ofstream(dir + "/chorus/tnc.toml") << "port = 8001\n";
    EXPECT_EQ(chorus::default_config_file("tnc.toml"), dir + "/chorus/tnc.toml");
}
