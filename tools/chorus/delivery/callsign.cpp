/*
 * Checks text byte by byte against the call sign alphabet and raises a-z by plain arithmetic, so
 * the result does not depend on the locale.
 */
#include "delivery/callsign.h"

namespace chorus {

std::optional<std::string> normal_call(std::string_view text) {
    if (text.empty() || text.size() > max_call) return std::nullopt;
    std::string out;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
        if (!ok) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

}  // namespace chorus
