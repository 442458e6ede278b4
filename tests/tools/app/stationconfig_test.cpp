// The station's settings file: keys set what the options of the same name
// would, each command takes the station's keys it has a use for and its own
// table, the command line wins, and every fault names the file and line.
#include "app/stationconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tomlconfig.h"

namespace {

struct Settings {
    int persist = 63;
    std::string ptt = "vox";
    bool pty = false;
    double idle = 0;
    std::string device, capture, playback, send_device, dir, call, output, web;
    int txdelay = 150;
    int control_port = -1;
    std::string mode;
    int fectype = -1;
};

// A program shaped like chorus: the TNC (a ranged number, a string, a flag,
// an option that runs a function, its devices), send and receive with
// their one --device, arq with two commands under it.
struct Program {
    CLI::App app{"test", "chorus"};
    CLI::App *tnc, *send, *receive, *listen, *arq_send;
    explicit Program(Settings &s) {
        tnc = app.add_subcommand("tnc");
        tnc->add_option("--persist", s.persist)->check(CLI::Range(0, 255));
        tnc->add_option("--ptt", s.ptt);
        tnc->add_flag("--pty", s.pty);
        tnc->add_option_function<double>("--idle-timeout", [&s](double v) { s.idle = v; });
        tnc->add_option("--device", s.device);
        tnc->add_option("--capture-device", s.capture);
        tnc->add_option("--playback-device", s.playback);
        tnc->add_option("--web", s.web);
        send = app.add_subcommand("send");
        send->add_option("--device", s.device);
        send->add_option("--ptt", s.ptt);
        send->add_option("--txdelay", s.txdelay);
        send->add_option("-o,--output", s.output);
        send->add_option("--mode", s.mode);
        send->add_option("--fectype", s.fectype);
        receive = app.add_subcommand("receive");
        receive->add_option("--device", s.device);
        receive->add_option("--send-device", s.send_device);
        receive->add_option("--ptt", s.ptt);
        receive->add_option("-d,--dir", s.dir);
        receive->add_option("--web", s.web);
        CLI::App *arq = app.add_subcommand("arq");
        listen = arq->add_subcommand("listen");
        listen->add_option("--call", s.call);
        listen->add_option("-d,--dir", s.dir);
        listen->add_option("--control-port", s.control_port);
        arq_send = arq->add_subcommand("send");
        arq_send->add_option("--call", s.call);
        arq_send->add_option("--to", s.output);
    }
    void parse(std::vector<std::string> args) {
        args.insert(args.begin(), "chorus");
        std::vector<const char *> argv;
        for (const auto &a : args) argv.push_back(a.c_str());
        app.parse(static_cast<int>(argv.size()), argv.data());
    }
};

// A folder of the running test's own: CTest runs the tests of this file as
// processes of their own, side by side.
std::string test_dir() {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string dir = testing::TempDir() + "/" + info->test_suite_name() + "." + info->name();
    std::filesystem::create_directories(dir);
    return dir;
}

std::string write_file(const std::string &text) {
    const std::string path = test_dir() + "/settings.toml";
    std::ofstream(path) << text;
    return path;
}

// Parses args, then applies the file to the command it names; returns the
// error text or "".
std::string run(const std::string &toml, std::vector<std::string> args, Settings &s,
                const chorus::StationUse &use = {}) {
    Program p(s);
    p.parse(args);
    CLI::App *cmd = args[0] == "tnc"       ? p.tnc
                    : args[0] == "send"    ? p.send
                    : args[0] == "receive" ? p.receive
                    : args[1] == "listen"  ? p.listen
                                           : p.arq_send;
    try {
        chorus::apply_station_settings(*cmd, write_file(toml), use);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The TNC's own file: its options at the top level.
TEST(StationConfig, FileSetsWhatTheCommandLineLeaves) {
    Settings s;
    const std::string toml =
        "# station\npersist = 200\nptt = \"cm108:/dev/hidraw0\"\npty = true\n"
        "idle-timeout = 2.5\n";
    EXPECT_EQ(run(toml, {"tnc", "--persist", "10"}, s), "");
    EXPECT_EQ(s.persist, 10);  // the command line wins
    EXPECT_EQ(s.ptt, "cm108:/dev/hidraw0");
    EXPECT_TRUE(s.pty);
    EXPECT_DOUBLE_EQ(s.idle, 2.5);
}

TEST(StationConfig, FaultsNameFileAndLine) {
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
        {"[ptt]\nx = 1\n", "1: unknown table 'ptt'"},
        {"persist = \"many\"\n", "1: "},
        {"ptt = \"vox\"\npersist =\n", "2: "},
        // Misspellings, with the nearest name, wherever they are: the TNC
        // finds one in send's table too.
        {"devcie = \"default\"\n", "1: unknown key 'devcie'; did you mean 'device'?"},
        {"[send]\nptt = \"vox\"\ntxdelya = 10\n",
         "3: unknown key 'txdelya'; did you mean 'txdelay'? (keys in [send] are the long option "
         "names of chorus send)"},
        {"[sned]\nptt = \"vox\"\n", "1: unknown table 'sned'; did you mean 'send'?"},
        // A key of arq send's only is still an [arq] key.
        {"[arq]\nto = \"W1AW\"\nbogus = 1\n", "3: unknown key 'bogus'"},
    };
    for (const auto &c : cases) {
        Settings s;
        const std::string error = run(c.toml, {"tnc"}, s);
        EXPECT_NE(error.find(std::string("settings.toml:") + c.error), std::string::npos)
            << c.toml << " -> " << error;
    }
    Settings s;
    Program p(s);
    EXPECT_THROW(chorus::apply_station_settings(*p.tnc, test_dir() + "/none.toml"),
                 std::runtime_error);
}

// One file for every command: each takes the station's keys it has a use
// for (a device under the name of its own option), then its own table, and
// leaves the TNC's keys at the top level to the TNC.
TEST(StationConfig, EachCommandTakesItsShare) {
    const std::string toml =
        "call = \"N0CALL\"\ndevice = \"card\"\ncapture-device = \"card.monitor\"\n"
        "playback-device = \"card.out\"\nptt = \"rts:/dev/ttyUSB0\"\ndir = \"inbox\"\n"
        "persist = 10\nweb = \"8073\"\n"
        "[send]\ntxdelay = 300\nptt = \"vox\"\n"
        "[arq]\ncontrol-port = 8515\n";
    {
        Settings s;
        EXPECT_EQ(run(toml, {"send"}, s, {.renamed = {{"playback-device", "--device"}}}), "");
        EXPECT_EQ(s.device, "card.out");
        EXPECT_EQ(s.ptt, "vox");  // its table over the station's
        EXPECT_EQ(s.txdelay, 300);
        EXPECT_EQ(s.persist, 63);
    }
    {
        Settings s;
        EXPECT_EQ(run(toml, {"receive"}, s,
                      {.renamed = {{"capture-device", "--device"},
                                   {"playback-device", "--send-device"}}}),
                  "");
        EXPECT_EQ(s.device, "card.monitor");
        EXPECT_EQ(s.send_device, "card.out");
        EXPECT_EQ(s.ptt, "rts:/dev/ttyUSB0");
        EXPECT_EQ(s.dir, "inbox");
        EXPECT_EQ(s.web, "8073");
    }
    {
        // Files named on the command line: nothing of live audio.
        Settings s;
        EXPECT_EQ(run(toml, {"receive", "--dir", "here"}, s, {.left_out = {"--device", "--web"}}),
                  "");
        EXPECT_EQ(s.device, "");
        EXPECT_EQ(s.web, "");
        EXPECT_EQ(s.dir, "here");
    }
    {
        Settings s;
        EXPECT_EQ(run(toml, {"tnc"}, s), "");
        EXPECT_EQ(s.device, "card");
        EXPECT_EQ(s.capture, "card.monitor");
        EXPECT_EQ(s.playback, "card.out");
        EXPECT_EQ(s.persist, 10);
    }
    {
        Settings s;
        EXPECT_EQ(run(toml, {"arq", "listen"}, s), "");
        EXPECT_EQ(s.call, "N0CALL");
        EXPECT_EQ(s.dir, "inbox");
        EXPECT_EQ(s.control_port, 8515);
    }
    {
        Settings s;
        EXPECT_EQ(run(toml, {"arq", "send", "--call", "W1AW"}, s), "");
        EXPECT_EQ(s.call, "W1AW");
    }
}

// A modem setting comes from the command line or the file, never half of
// each: robust mode given on the command line does not meet the file's
// block code.
TEST(StationConfig, ModemSettingFromOnePlace) {
    const std::string toml = "[send]\nmode = \"block\"\nfectype = 1\n";
    Settings file, line;
    EXPECT_EQ(run(toml, {"send"}, file), "");
    EXPECT_EQ(file.mode, "block");
    EXPECT_EQ(file.fectype, 1);
    EXPECT_EQ(run(toml, {"send", "--mode", "robust"}, line), "");
    EXPECT_EQ(line.mode, "robust");
    EXPECT_EQ(line.fectype, -1);
}

TEST(StationConfig, WhichFile) {
    const std::string dir = test_dir() + "/xdg";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/chorus");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("CHORUS_CONFIG");
    EXPECT_EQ(chorus::default_config_file("nothing-here.toml"), "");
    EXPECT_EQ(chorus::station_file(""), "");
    std::ofstream(dir + "/chorus/tnc.toml") << "port = 8001\n";
    EXPECT_EQ(chorus::default_config_file("tnc.toml"), dir + "/chorus/tnc.toml");
    std::ofstream(dir + "/chorus/station.toml") << "call = \"N0CALL\"\n";
    EXPECT_EQ(chorus::station_file(""), dir + "/chorus/station.toml");
    setenv("CHORUS_CONFIG", "/elsewhere/station.toml", 1);
    EXPECT_EQ(chorus::station_file(""), "/elsewhere/station.toml");
    EXPECT_EQ(chorus::station_file("given.toml"), "given.toml");
    unsetenv("CHORUS_CONFIG");
}
