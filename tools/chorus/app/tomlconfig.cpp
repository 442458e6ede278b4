/*
 * Carries values from a TOML file into command-line options as if they had been typed. Each value
 * becomes text and goes through the option's own conversion and checks, so the file is held to the
 * same rules as the command line. read_toml_file supplies the values, option_for_key finds the
 * option for a key, and apply_toml_value joins the two.
 */
#include "app/tomlconfig.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/error.h"

namespace chorus {

namespace {

// The option's own text form of a TOML value; empty for kinds no option takes.
std::optional<std::string> option_text(const toml::node &value) {
    if (auto s = value.as_string()) return s->get();
    if (auto i = value.as_integer()) return std::to_string(i->get());
    if (auto b = value.as_boolean()) return b->get() ? "true" : "false";
    if (auto f = value.as_floating_point()) {
        // A stream adds no padding: 0.5 gives "0.5", where std::to_string would give "0.500000".
        std::ostringstream os;
        os << f->get();
        return os.str();
    }
    return std::nullopt;
}

}  // namespace

std::string toml_place(const std::string &path, const toml::source_region &where) {
    return path + ":" + std::to_string(where.begin.line);
}

toml::table read_toml_file(const std::string &path) {
    try {
        return toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        const auto &r = e.source();
        // Lines count from 1, so 0 means the error has no place in the text, as when the file
        // cannot be opened.
        if (r.begin.line == 0) throw Error(path + ": " + std::string(e.description()));
        throw Error(toml_place(path, r) + ": " + std::string(e.description()));
    }
}

CLI::Option *option_for_key(CLI::App &cmd, const std::string &key) {
    // The file cannot name another settings file: "config" is treated like a key without an
    // option.
    if (key.empty() || key == "config") return nullptr;
    CLI::Option *opt = cmd.get_option_no_throw("--" + key);
    return opt == cmd.get_help_ptr() ? nullptr : opt;
}

void apply_toml_value(CLI::Option &opt, const std::string &key, const toml::node &value,
                      const std::string &at) {
    // Converted before the count is looked at, so a list or table is refused even where the
    // command line overrides the key.
    const auto text = option_text(value);
    if (!text)
        throw Error(at + ": " + key + ": give a string, a number or true/false, not " +
                    (value.is_table()   ? "a table"
                     : value.is_array() ? "a list"
                                        : "a date or time"));
    // Also true when an earlier key set this option, so the first one applied wins.
    if (opt.count() > 0) return;  // the command line said otherwise
    try {
        opt.add_result(*text);
        // add_result only stores the text; the callback converts it and writes the bound variable.
        opt.run_callback();
    } catch (const CLI::Error &e) {
        throw Error(at + ": " + e.what());  // the message names the option
    }
}

std::string default_config_file(const std::string &name) {
    std::filesystem::path user;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        user = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home)
        user = std::filesystem::path(home) / ".config";
    std::error_code ec;
    // An empty user stays empty and is skipped: joined with "chorus" it would name a folder under
    // the working directory.
    for (const auto &dir :
         {user.empty() ? user : user / "chorus", std::filesystem::path("/etc/chorus")}) {
        if (dir.empty()) continue;
        const auto file = dir / name;
        if (std::filesystem::is_regular_file(file, ec)) return file.string();
    }
    return {};
}

}  // namespace chorus
