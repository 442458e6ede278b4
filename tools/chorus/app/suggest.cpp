#include "app/suggest.h"

#include <algorithm>
#include <numeric>

namespace chorus {

namespace {

// Longer words get more room for a typing slip; a three-letter word two
// edits away from a name is as likely another word altogether.
constexpr std::size_t short_word = 4;
constexpr std::size_t short_word_edits = 1;
constexpr std::size_t long_word_edits = 2;
// A word this short begins too many names to point at one.
constexpr std::size_t shortest_prefix = 2;

const CLI::App *subcommand_named(const CLI::App &app, const std::string &name) {
    const auto found =
        app.get_subcommands([&name](const CLI::App *sub) { return sub->check_name(name); });
    return found.empty() ? nullptr : found.front();
}

std::vector<std::string> subcommand_names(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

// An option name as typed: "--name" of "--name=value".
std::string option_word(const std::string &arg) {
    return arg.substr(0, arg.find('='));
}

bool knows_option(const CLI::App &app, const std::string &word) {
    for (const CLI::App *a = &app; a != nullptr; a = a->get_parent())
        if (a->get_option_no_throw(word) != nullptr) return true;
    return false;
}

// app's own long options and those of its option groups (nameless
// subcommands), as typed: "--output".
void add_long_options(const CLI::App &app, std::vector<std::string> &names) {
    for (const CLI::Option *opt : app.get_options())
        for (const std::string &n : opt->get_lnames()) names.push_back("--" + n);
    for (const CLI::App *group :
         app.get_subcommands([](const CLI::App *sub) { return sub->get_name().empty(); }))
        add_long_options(*group, names);
}

// The long options valid in app: its own and those it passes up to its
// parents.
std::vector<std::string> long_options(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *a = &app; a != nullptr; a = a->get_parent()) add_long_options(*a, names);
    return names;
}

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// "chorus send": the command line that reaches app.
std::string command_path(const CLI::App &app) {
    std::string path = app.get_name();
    for (const CLI::App *a = app.get_parent(); a != nullptr; a = a->get_parent())
        path = a->get_name() + " " + path;
    return path;
}

std::string message(const CLI::App &where, const std::string &what, const std::string &word,
                    const std::vector<std::string> &candidates, const std::string &listed) {
    std::string text = "unknown " + what + " '" + word + "'";
    const auto near = closest_names(word, candidates);
    if (!near.empty()) text += "; did you mean " + quoted_list(near) + "?";
    return text + "\n`" + command_path(where) + " --help` lists " + listed;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Rows of the optimal-string-alignment table: two back for the swap.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    std::iota(last.begin(), last.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

std::vector<std::string> closest_names(std::string_view word,
                                       const std::vector<std::string> &candidates) {
    // Leading dashes are not part of what was misspelt.
    const auto bare = [](std::string_view s) {
        return s.substr(std::min(s.find_first_not_of('-'), s.size()));
    };
    const std::string_view typed = bare(word);
    const std::size_t allowed = typed.size() <= short_word ? short_word_edits : long_word_edits;
    std::size_t best = allowed + 1;
    std::vector<std::string> nearest;
    for (const std::string &c : candidates) {
        const std::size_t d = edit_distance(typed, bare(c));
        if (d > allowed || d > best) continue;  // best starts one past allowed
        if (d < best) nearest.clear();
        best = d;
        if (std::find(nearest.begin(), nearest.end(), c) == nearest.end()) nearest.push_back(c);
    }
    if (!nearest.empty() || typed.size() < shortest_prefix) return nearest;
    for (const std::string &c : candidates)
        if (bare(c).starts_with(typed) &&
            std::find(nearest.begin(), nearest.end(), c) == nearest.end())
            nearest.push_back(c);
    return nearest;
}

std::optional<std::string> unknown_name_message(const CLI::App &app,
                                                const std::vector<std::string> &args) {
    const CLI::App *current = &app;
    for (const std::string &arg : args) {
        if (arg == "--") break;  // what follows is data, not options
        if (arg.starts_with("--")) {
            const std::string word = option_word(arg);
            if (!knows_option(*current, word))
                return message(*current, "option", word, long_options(*current), "its options");
            continue;
        }
        if (arg.starts_with("-")) continue;  // a short option, a negative number or "-"
        if (const CLI::App *sub = subcommand_named(*current, arg)) {
            current = sub;
            continue;
        }
        // A word where a command is expected (chorus COMMAND, chorus arq
        // COMMAND); elsewhere it is a value or an operand, which the parser
        // judges.
        if (current->get_require_subcommand_min() > 0)
            return message(*current, "command", arg, subcommand_names(*current),
                           current == &app ? "the commands" : "its commands");
    }
    return std::nullopt;
}

}  // namespace chorus
