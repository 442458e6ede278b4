#include "base/textformat.h"

#include <cstdio>

namespace chorus {

namespace {

// As long as the text comes out, however large the number.
template <typename... Values>
std::string print(const char *format, Values... values) {
    const int length = std::snprintf(nullptr, 0, format, values...);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, values...);
    return text;
}

}  // namespace

std::string fixed(double v, int decimals) {
    return print("%.*f", decimals, v);
}

std::string formatted(const char *format, double v) {
    return print(format, v);
}

}  // namespace chorus
