/*
 * Turns one line from the host into a typed Command or into a Refusal whose text says what was
 * wrong. parse_command() splits off the first word, looks it up in command_specs and lets the
 * row's ValueKind choose the parser for the rest. Each value parser gets text already trimmed of
 * spaces and either returns a complete Command or refuses; no state is kept between lines.
 * wire_name() reads the same table in the other direction.
 */
#include "hostif/commandparser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "hostif/callsign.h"

namespace chorus::hostif {
namespace {

// What may follow a command word.
enum class ValueKind {
    none,           // nothing
    query_only,     // nothing: the command asks for a value
    boolean,        // TRUE or FALSE, or nothing (query)
    seconds,        // ARQ time-out, or nothing (query)
    callsign,       // or nothing (query)
    callsign_list,  // comma separated, or nothing (query); blank clears
    gridsquare,     // or nothing (query); blank clears
    bandwidth,      // or nothing (query)
    mode,           // ARQ or FEC, or nothing (query)
    call_request,   // target and repeat count, required
};

// One row ties the wire word to its enum value and to the kind of value it takes. The word must be
// in upper case, because find_spec() compares it with an upper-cased key.
struct CommandSpec {
    std::string_view word;
    CommandName name;
    ValueKind kind;
};

// Keep the size equal to the number of rows. A larger size would compile, but the spare rows would
// have an empty word, which find_spec() would match for a blank line.
constexpr std::array<CommandSpec, 19> command_specs{{
    {"INITIALIZE", CommandName::initialize, ValueKind::none},
    {"VERSION", CommandName::version, ValueKind::query_only},
    {"MYCALL", CommandName::mycall, ValueKind::callsign},
    {"MYAUX", CommandName::myaux, ValueKind::callsign_list},
    {"GRIDSQUARE", CommandName::gridsquare, ValueKind::gridsquare},
    {"ARQBW", CommandName::arq_bandwidth, ValueKind::bandwidth},
    {"ARQTIMEOUT", CommandName::arq_timeout, ValueKind::seconds},
    {"LISTEN", CommandName::listen, ValueKind::boolean},
    {"PROTOCOLMODE", CommandName::protocol_mode, ValueKind::mode},
    {"CWID", CommandName::cwid, ValueKind::boolean},
    {"AUTOBREAK", CommandName::autobreak, ValueKind::boolean},
    {"CODEC", CommandName::codec, ValueKind::boolean},
    {"ARQCALL", CommandName::arq_call, ValueKind::call_request},
    {"DISCONNECT", CommandName::disconnect, ValueKind::none},
    {"ABORT", CommandName::abort, ValueKind::none},
    {"STATE", CommandName::state, ValueKind::query_only},
    {"BUFFER", CommandName::buffer, ValueKind::query_only},
    {"SENDID", CommandName::send_id, ValueKind::none},
    {"CLOSE", CommandName::close, ValueKind::none},
}};

// Longest number taken: more digits than any valid value has, few enough
// that an int cannot overflow while converting.
constexpr std::size_t most_number_digits = 6;

constexpr std::array<int, 4> arq_bandwidths_hz{200, 500, 1000, 2000};

// A byte above 0x7F fails whether char is signed or not: it is either negative or greater than
// '~'.
bool is_printable_ascii(char c) {
    return c >= ' ' && c <= '~';
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Strips spaces only. Tabs need no handling, since parse_command() refuses a line that holds one.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Ignores the case the host typed. The pointer leads into the constant table, so it stays valid
// after the call.
const CommandSpec *find_spec(std::string_view word) {
    const std::string key = upper(word);
    for (const CommandSpec &spec : command_specs) {
        if (spec.word == key) return &spec;
    }
    return nullptr;
}

// Digits only, so "-5", "+5" and "5 " are all refused. Leading zeros count towards the length
// limit but are otherwise accepted: "000090" gives 90.
std::optional<int> parse_count(std::string_view text) {
    if (text.empty() || text.size() > most_number_digits) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Starts with the word from the table, so the host sees the command in its standard spelling
// whatever case it sent.
Refusal refuse(const CommandSpec &spec, const std::string &what) {
    return Refusal{std::string(spec.word) + " " + what};
}

ParsedLine parse_boolean(const CommandSpec &spec, std::string_view value) {
    const std::string word = upper(value);
    if (word == "TRUE") return Command{spec.name, true};
    if (word == "FALSE") return Command{spec.name, false};
    return refuse(spec, "takes TRUE or FALSE");
}

ParsedLine parse_seconds(const CommandSpec &spec, std::string_view value) {
    const auto seconds = parse_count(value);
    // The test for a missing number comes first, so that *seconds is read only when there is one.
    if (!seconds || *seconds < shortest_arq_timeout_s || *seconds > longest_arq_timeout_s) {
        return refuse(spec, "takes " + std::to_string(shortest_arq_timeout_s) + " to " +
                                std::to_string(longest_arq_timeout_s) + " seconds");
    }
    return Command{spec.name, *seconds};
}

ParsedLine parse_callsign(const CommandSpec &spec, std::string_view value) {
    auto call = normalised_callsign(value);
    if (!call) return refuse(spec, "takes a call sign");
    return Command{spec.name, std::move(*call)};
}

// Takes one call per pass and goes on behind the comma. "N0CALL, N0CALL-7" yields N0CALL, then "
// N0CALL-7", which is trimmed before the check. An empty value skips the loop and returns an empty
// list, the form that clears the setting. One bad entry refuses the whole line, so a list is not
// taken in part.
ParsedLine parse_callsign_list(const CommandSpec &spec, std::string_view value) {
    std::vector<std::string> calls;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        auto call = normalised_callsign(trim(value.substr(0, comma)));
        if (!call) return refuse(spec, "takes call signs separated by commas");
        // Tested before the push, so a list of exactly most_aux_calls entries passes and the next
        // valid one is refused.
        if (calls.size() == most_aux_calls) {
            return refuse(spec, "takes at most " + std::to_string(most_aux_calls) + " call signs");
        }
        calls.push_back(std::move(*call));
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
    return Command{spec.name, std::move(calls)};
}

ParsedLine parse_gridsquare(const CommandSpec &spec, std::string_view value) {
    // An empty string is the value that clears the locator; it arrives here when the word was
    // followed by nothing but spaces.
    if (value.empty()) return Command{spec.name, std::string()};
    auto grid = normalised_gridsquare(value);
    if (!grid) return refuse(spec, "takes a 4, 6 or 8 character locator");
    return Command{spec.name, std::move(*grid)};
}

ParsedLine parse_bandwidth(const CommandSpec &spec, std::string_view value) {
    std::string word = upper(value);
    bool forced = false;
    // A number without a suffix means the same as one with MAX: "500" and "500MAX" both give 500
    // Hz, not forced, and "500FORCED" gives 500 Hz, forced. The suffix must touch the number,
    // because "500 MAX" leaves "500 ", which parse_count() refuses. "MAX" alone leaves an empty
    // number and is refused too.
    if (word.ends_with("FORCED")) {
        forced = true;
        word.resize(word.size() - 6);
    } else if (word.ends_with("MAX")) {
        word.resize(word.size() - 3);
    }
    const auto hz = parse_count(word);
    if (!hz || std::find(arq_bandwidths_hz.begin(), arq_bandwidths_hz.end(), *hz) ==
                   arq_bandwidths_hz.end()) {
        return refuse(spec, "takes 200, 500, 1000 or 2000, then MAX or FORCED");
    }
    return Command{spec.name, Bandwidth{*hz, forced}};
}

ParsedLine parse_mode(const CommandSpec &spec, std::string_view value) {
    const std::string word = upper(value);
    if (word == "ARQ") return Command{spec.name, ProtocolMode::arq};
    if (word == "FEC") return Command{spec.name, ProtocolMode::fec};
    return refuse(spec, "takes ARQ or FEC");
}

ParsedLine parse_call_request(const CommandSpec &spec, std::string_view value) {
    // The value was trimmed, so the first space lies behind the target. Further spaces before the
    // count are trimmed off below, but "N0CALL 5 6" fails because "5 6" is not a number.
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return refuse(spec, "takes a call sign and a count");
    auto target = normalised_callsign(value.substr(0, space));
    const auto repeats = parse_count(trim(value.substr(space + 1)));
    if (!target) return refuse(spec, "takes a call sign and a count");
    if (!repeats || *repeats < fewest_call_repeats || *repeats > most_call_repeats) {
        return refuse(spec, "takes a repeat count of " + std::to_string(fewest_call_repeats) +
                                " to " + std::to_string(most_call_repeats));
    }
    return Command{spec.name, CallRequest{std::move(*target), *repeats}};
}

ParsedLine parse_value(const CommandSpec &spec, std::string_view value) {
    switch (spec.kind) {
        case ValueKind::none:
        case ValueKind::query_only:
            // This is reached only with text after the word, which these commands do not take.
            return refuse(spec, "takes no value");
        case ValueKind::boolean:
            return parse_boolean(spec, value);
        case ValueKind::seconds:
            return parse_seconds(spec, value);
        case ValueKind::callsign:
            return parse_callsign(spec, value);
        case ValueKind::callsign_list:
            return parse_callsign_list(spec, value);
        case ValueKind::gridsquare:
            return parse_gridsquare(spec, value);
        case ValueKind::bandwidth:
            return parse_bandwidth(spec, value);
        case ValueKind::mode:
            return parse_mode(spec, value);
        case ValueKind::call_request:
            return parse_call_request(spec, value);
    }
    // The switch covers every kind and has no default, so a compiler can warn when a new kind is
    // left out.
    return refuse(spec, "is not understood");
}

// A blank value after the word: clears the two settings that can be empty,
// is a query for the others.
bool blank_value_clears(ValueKind kind) {
    return kind == ValueKind::callsign_list || kind == ValueKind::gridsquare;
}

}  // namespace

ParsedLine parse_command(std::string_view line) {
    // Comes before the lookup, so a control character or a non-ASCII byte anywhere refuses the
    // line, whatever the command is.
    if (!std::all_of(line.begin(), line.end(), is_printable_ascii)) {
        return Refusal{"command holds a character that is not printable ASCII"};
    }
    // For a line that is empty or all spaces the search returns npos, and substr() throws on a
    // start beyond the end. Clamping to the size gives an empty body instead, which ends as an
    // unknown command.
    const std::string_view body = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    const std::string_view word = body.substr(0, body.find(' '));
    const CommandSpec *spec = find_spec(word);
    if (spec == nullptr) return Refusal{"unknown command"};
    // rest keeps the spaces that value loses. They are the only thing that tells "MYAUX" from
    // "MYAUX " below.
    const std::string_view rest = body.substr(word.size());
    const std::string_view value = trim(rest);
    if (!value.empty()) return parse_value(*spec, value);
    // A call without a target has no query form, so a missing value is an error here rather than a
    // question.
    if (spec->kind == ValueKind::call_request)
        return refuse(*spec, "takes a call sign and a count");
    // "MYAUX " has rest " " and an empty value, so it clears the list; "MYAUX" has an empty rest
    // and falls through to the query. For other kinds, such as "LISTEN ", the trailing space makes
    // no difference.
    if (!rest.empty() && blank_value_clears(spec->kind)) return parse_value(*spec, value);
    return Command{spec->name, std::monostate{}};
}

// The views point at string literals in the table, so callers may keep them.
std::string_view wire_name(CommandName name) {
    for (const CommandSpec &spec : command_specs) {
        if (spec.name == name) return spec.word;
    }
    return "UNKNOWN";
}

}  // namespace chorus::hostif
