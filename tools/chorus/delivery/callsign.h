// Call signs as stations name themselves on the air: in link frames, in
// file signatures and in the trust file of peer keys.
#ifndef CHORUS_TOOLS_CALLSIGN_H
#define CHORUS_TOOLS_CALLSIGN_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chorus {

// Call signs with an SSID such as "DL1ABC-10" fit; anything longer is not
// a call sign.
inline constexpr std::size_t max_call = 10;

// A call sign as it travels: 1..max_call characters of A-Z, 0-9, '-' and
// '/', upper case (lower case letters are raised). nullopt for anything else.
std::optional<std::string> normal_call(std::string_view text);

}  // namespace chorus

#endif
