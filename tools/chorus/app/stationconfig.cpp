#include "app/stationconfig.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "app/suggest.h"
#include "app/tomlconfig.h"
#include "base/error.h"

namespace chorus {

namespace {

// The devices first: where two keys set the one --device of a command, the
// more specific one wins.
constexpr std::array<const char *, 12> station_key_order = {
    "capture-device", "playback-device", "device", "call", "ptt",         "txdelay",
    "txtail",         "level",           "dir",    "web",  "web-viewers", "plugin"};

// The options that make up a modem setting.
constexpr std::array<const char *, 4> modem_options = {"--mode", "--bitrate", "--fectype",
                                                       "--depth"};

// The commands that read the file, each with its own table.
constexpr std::array<const char *, 4> tables = {"send", "receive", "tnc", "arq"};

const CLI::App &root_of(const CLI::App &cmd) {
    const CLI::App *a = &cmd;
    while (a->get_parent() != nullptr) a = a->get_parent();
    return *a;
}

// The table of a command's own options: "send"; "arq" for arq listen.
std::string table_of(const CLI::App &cmd) {
    const CLI::App *parent = cmd.get_parent();
    if (parent != nullptr && parent->get_parent() != nullptr) return parent->get_name();
    return cmd.get_name();
}

// The commands whose options a table holds: [arq] those of arq listen and
// arq send.
std::vector<const CLI::App *> commands_of(const CLI::App &root, const std::string &table) {
    const auto named =
        root.get_subcommands([&table](const CLI::App *sub) { return sub->get_name() == table; });
    if (named.empty()) return {};
    const CLI::App *cmd = named.front();
    // Named ones: option groups are nameless subcommands.
    auto subs = cmd->get_subcommands([](const CLI::App *sub) { return !sub->get_name().empty(); });
    if (subs.empty()) return {cmd};
    return {subs.begin(), subs.end()};
}

bool has_key(const CLI::App &cmd, const std::string &key) {
    if (key.empty() || key == "config") return false;
    const CLI::Option *opt = cmd.get_option_no_throw("--" + key);
    return opt != nullptr && opt != cmd.get_help_ptr();
}

std::vector<std::string> keys_of(const std::vector<const CLI::App *> &commands) {
    std::vector<std::string> keys;
    for (const CLI::App *cmd : commands)
        for (const CLI::Option *opt : cmd->get_options())
            for (const std::string &name : opt->get_lnames())
                if (has_key(*cmd, name)) keys.push_back(name);
    return keys;
}

std::string unknown(const std::string &at, const std::string &what, const std::string &key,
                    const std::vector<std::string> &known, const std::string &where) {
    const auto near = closest_names(key, known);
    return at + ": unknown " + what + " '" + key + "'" +
           (near.empty() ? "" : "; did you mean '" + near.front() + "'?") + " (" + where + ")";
}

void check_table(const CLI::App &root, const toml::table &table, const std::string &name,
                 const std::string &path) {
    const auto commands = commands_of(root, name);
    const auto known = keys_of(commands);
    for (const auto &[key, value] : table) {
        const std::string k(key.str());
        if (std::find(known.begin(), known.end(), k) == known.end())
            throw Error(
                unknown(toml_place(path, key.source()), "key", k, known,
                        "keys in [" + name + "] are the long option names of chorus " + name));
    }
}

// Every key of the file names something: a station key, an option of the
// TNC at the top level, a command's option in its table.
void check_file(const CLI::App &root, const toml::table &file, const std::string &path) {
    const auto tnc = commands_of(root, "tnc");
    std::vector<std::string> top(station_keys().begin(), station_keys().end());
    for (const auto &k : keys_of(tnc)) top.push_back(k);
    for (const auto &[key, value] : file) {
        const std::string k(key.str());
        const std::string at = toml_place(path, key.source());
        if (const toml::table *t = value.as_table()) {
            if (std::find(tables.begin(), tables.end(), k) == tables.end())
                throw Error(unknown(at, "table", k, {tables.begin(), tables.end()},
                                    "the tables are [send], [receive], [tnc] and [arq]"));
            check_table(root, *t, k, path);
            continue;
        }
        if (std::find(top.begin(), top.end(), k) == top.end())
            throw Error(unknown(
                at, "key", k, top,
                "the top level holds the station's keys (call, device, capture-device, "
                "playback-device, ptt, txdelay, txtail, level, dir, web, web-viewers, plugin) and "
                "the TNC's options; a command's own options go in its table, [send], [receive], "
                "[tnc] or [arq]"));
    }
}

}  // namespace

const std::set<std::string> &station_keys() {
    static const std::set<std::string> keys(station_key_order.begin(), station_key_order.end());
    return keys;
}

void add_config_option(CLI::App &cmd, std::string &path) {
    cmd.add_option("--config", path,
                   "station settings, TOML (default: $CHORUS_CONFIG, else "
                   "~/.config/chorus/station.toml, else /etc/chorus/station.toml, if there); "
                   "the command line overrides them")
        ->type_name("FILE");
}

std::string station_file(const std::string &given) {
    if (!given.empty()) return given;
    if (const char *env = std::getenv("CHORUS_CONFIG"); env != nullptr && *env != '\0') return env;
    return default_config_file("station.toml");
}

void apply_station_settings(CLI::App &cmd, const std::string &path, const StationUse &given) {
    const toml::table file = read_toml_file(path);
    check_file(root_of(cmd), file, path);
    // A modem setting comes whole from one place: where the command line
    // (or a file read before) chose any part of it, the file's parts stay
    // out, so that a --mode given there does not meet the file's --fectype.
    StationUse use = given;
    const auto chosen = [&cmd](const char *option) {
        const CLI::Option *opt = cmd.get_option_no_throw(option);
        return opt != nullptr && opt->count() > 0;
    };
    if (std::any_of(modem_options.begin(), modem_options.end(), chosen))
        use.left_out.insert(modem_options.begin(), modem_options.end());
    const auto apply = [&](const std::string &key, const std::string &option,
                           const toml::node &value) {
        if (use.left_out.contains(option)) return;
        CLI::Option *opt = option_for_key(cmd, option.substr(2));
        if (opt == nullptr) return;  // another command's key
        apply_toml_value(*opt, key, value, toml_place(path, value.source()));
    };
    const std::string own = table_of(cmd);
    if (const toml::table *table = file[own].as_table())
        for (const auto &[key, value] : *table)
            apply(std::string(key.str()), "--" + std::string(key.str()), value);
    for (const char *key : station_key_order) {
        const toml::node *value = file.get(key);
        if (value == nullptr) continue;
        const auto renamed = use.renamed.find(key);
        apply(key, renamed != use.renamed.end() ? renamed->second : std::string("--") + key,
              *value);
    }
    if (own != "tnc") return;
    // The TNC's own file has its options at the top level.
    for (const auto &[key, value] : file) {
        const std::string k(key.str());
        if (!value.is_table() && !station_keys().contains(k)) apply(k, "--" + k, value);
    }
}

std::string read_station_settings(CLI::App &cmd, const std::string &given, const StationUse &use) {
    const std::string path = station_file(given);
    if (!path.empty()) apply_station_settings(cmd, path, use);
    return path;
}

}  // namespace chorus
