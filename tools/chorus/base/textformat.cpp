/*
 * Numbers are printed twice, once to measure and once into a string of just that length; bytes
 * become hex through a digit table.
 */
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
    // The terminator lands on the string's own closing null, hence the size plus one.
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

std::string hex_id(uint64_t id) {
    // The cast fits %llx on platforms where uint64_t is unsigned long.
    return print("%016llx", static_cast<unsigned long long>(id));
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

uint64_t leading_id(std::span<const uint8_t> bytes) {
    uint64_t id = 0;
    // Shorter input fills the low end: 12 34 gives 0x1234, and no bytes give 0.
    for (std::size_t i = 0; i < sizeof id && i < bytes.size(); ++i) id = id << 8 | bytes[i];
    return id;
}

}  // namespace chorus
