/*
 * Checks call signs and locators typed by a host and rewrites them in one spelling, so that equal
 * stations compare equal as strings. Both public functions return nothing at the first part that
 * does not fit, and otherwise build the result piece by piece from the checked characters.
 */
#include "hostif/callsign.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace chorus::hostif {
namespace {

constexpr std::size_t shortest_base_call = 3;
constexpr std::size_t longest_base_call = 7;
constexpr int highest_numeric_ssid = 15;

// Plain ASCII ranges, independent of the locale: an accented letter is not a letter here.
bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_base_call(std::string_view base) {
    if (base.size() < shortest_base_call || base.size() > longest_base_call) return false;
    return std::all_of(base.begin(), base.end(),
                       [](char c) { return is_letter(c) || is_digit(c); });
}

// The SSID after the dash, as it is written in the normalised call ("" for
// none): "0".."15" without leading zeros, or one letter.
std::optional<std::string> normalised_ssid(std::string_view ssid) {
    if (ssid.size() == 1 && is_letter(ssid[0])) return std::string(1, upper(ssid[0]));
    if (ssid.empty() || ssid.size() > 2) return std::nullopt;
    if (!std::all_of(ssid.begin(), ssid.end(), is_digit)) return std::nullopt;
    // "07" is refused rather than read as 7.
    if (ssid.size() == 2 && ssid[0] == '0') return std::nullopt;
    int value = 0;
    for (const char c : ssid) value = value * 10 + (c - '0');
    if (value > highest_numeric_ssid) return std::nullopt;
    // An empty string means a valid SSID that is not written, while nullopt means a bad one; the
    // caller must keep the two apart.
    return value == 0 ? std::string() : std::string(ssid);
}

bool in_range(char c, char first, char last) {
    const char u = upper(c);
    return u >= first && u <= last;
}

}  // namespace

std::optional<std::string> normalised_callsign(std::string_view text) {
    const std::size_t dash = text.find('-');
    // Without a dash the position is npos, and substr then takes the whole text.
    const std::string_view base = text.substr(0, dash);
    if (!is_base_call(base)) return std::nullopt;
    std::string call;
    std::transform(base.begin(), base.end(), std::back_inserter(call), upper);
    if (dash == std::string_view::npos) return call;
    // Everything after the first dash has to be the SSID, so "N0CALL-" fails on an empty one and
    // "N0CALL-1-2" on "1-2".
    const auto ssid = normalised_ssid(text.substr(dash + 1));
    if (!ssid) return std::nullopt;
    if (!ssid->empty()) call += "-" + *ssid;
    return call;
}

std::optional<std::string> normalised_gridsquare(std::string_view text) {
    // The length is settled first, so the fixed indexes below stay inside the text.
    if (text.size() != 4 && text.size() != 6 && text.size() != 8) return std::nullopt;
    if (!in_range(text[0], 'A', 'R') || !in_range(text[1], 'A', 'R')) return std::nullopt;
    if (!is_digit(text[2]) || !is_digit(text[3])) return std::nullopt;
    std::string grid{upper(text[0]), upper(text[1]), text[2], text[3]};
    if (text.size() >= 6) {
        if (!in_range(text[4], 'A', 'X') || !in_range(text[5], 'A', 'X')) return std::nullopt;
        // The case differs by position: "jo59JW12" comes out as "JO59jw12".
        grid += {lower(text[4]), lower(text[5])};
    }
    if (text.size() == 8) {
        if (!is_digit(text[6]) || !is_digit(text[7])) return std::nullopt;
        grid += text.substr(6, 2);
    }
    return grid;
}

}  // namespace chorus::hostif
