/*
 * Goes through the text once from left to right, copying what can be shown and escaping the rest.
 * Bytes below 0x80 are judged singly; from 0x80 up, utf8_sequence() measures and decodes a whole
 * sequence, and escape_controls() then judges its code point. No state is kept between calls.
 */
#include "base/printable.h"

#include <cstdint>
#include <cstdio>

namespace chorus {

namespace {

void escape_byte(std::string &out, uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", b);
    out += buf;
}

// The length of the valid UTF-8 sequence starting text[at], and its code
// point; 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t at, uint32_t &code) {
    const auto b = static_cast<uint8_t>(text[at]);
    std::size_t n = 0;
    // The smallest code point that needs n bytes. Anything below it is an overlong form: E0 80 AF
    // decodes to 0x2F, under 0x800, and is refused.
    uint32_t least = 0;
    // 80 to BF only continue a sequence, and C0 and C1 could only start overlong forms, so lead
    // bytes begin at C2.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        code = b & 0x1Fu;
        least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        code = b & 0x0Fu;
        least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        code = b & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    // at lies inside the text, so the subtraction cannot wrap; a sequence cut off by the end is
    // invalid.
    if (text.size() - at < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<uint8_t>(text[at + i]);
        if ((c & 0xC0) != 0x80) return 0;
        code = code << 6 | (c & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < least || code > 0x10FFFF || surrogate ? 0 : n;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b == '\\') {
            out += "\\\\";
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            escape_byte(out, b);
            ++i;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else {
            uint32_t code = 0;
            const std::size_t n = utf8_sequence(text, i, code);
            if (n == 0 || (code >= 0x80 && code <= 0x9F)) {
                // Not UTF-8, or a C1 control (U+009B starts a terminal
                // command as ESC [ does): every byte shown.
                for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k)
                    escape_byte(out, static_cast<uint8_t>(text[i + k]));
                // After an invalid byte the scan moves on by one only, so a character behind it
                // survives: FF 41 becomes \xFFA.
                i += n == 0 ? 1 : n;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
        }
    }
    return out;
}

}  // namespace chorus
