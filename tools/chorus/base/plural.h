// A count with its noun in the right number: "1 frame", "3 frames".
#ifndef CHORUS_TOOLS_PLURAL_H
#define CHORUS_TOOLS_PLURAL_H

#include <cstdint>
#include <string>
#include <string_view>

namespace chorus {

// The nouns counted in reports all take an "s".
inline std::string counted(std::uint64_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

}  // namespace chorus

#endif
