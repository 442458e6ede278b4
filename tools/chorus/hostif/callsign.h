// Station identifiers a host may give: call signs and Maidenhead locators.
// Both go on the air in identification frames, so they are checked before
// they are taken, and normalised to one spelling.
#ifndef CHORUS_TOOLS_HOSTIF_CALLSIGN_H
#define CHORUS_TOOLS_HOSTIF_CALLSIGN_H

#include <optional>
#include <string>
#include <string_view>

namespace chorus::hostif {

// 3 to 7 letters and digits, optionally followed by "-" and an SSID: 0 to
// 15 or one letter. Returns it in upper case, with "-0" dropped (no SSID and
// SSID 0 are the same station); nothing when the text is not a call sign.
std::optional<std::string> normalised_callsign(std::string_view text);

// A 4, 6 or 8 character locator such as JO59 or JO59jw or JO59jw12: field
// letters A-R, square digits, subsquare letters A-X, extended square
// digits. Returned with the field in upper and the subsquare in lower case.
std::optional<std::string> normalised_gridsquare(std::string_view text);

}  // namespace chorus::hostif

#endif
