/*
 * Turns the host's optional configuration strings into limited numbers and derives sample rates
 * and a buffer size from the bit rate. readconfig passes each string it is given through
 * configvalue and then clamps the result, so bad text is never reported: text without digits
 * counts as 0 and ends at the item's lower limit. No state is kept between calls.
 */
#include "iface/config.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "iface/records.h"

namespace {

// F: the single-precision float nearest 16/15. Rates and buffer sizes are
// derived from this float, not from the exact fraction.
constexpr double ratefactor = static_cast<double>(static_cast<float>(16.0 / 15.0));
static_assert(std::bit_cast<uint32_t>(static_cast<float>(ratefactor)) == 0x3F888889u);

constexpr uint64_t saturated = 0xffffffffu;

bool isspacechar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitvalue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 is above either base in use, so any other character, the terminating null included, ends
    // the number.
    return 99;
}

// Reads digits of the given base from p; the magnitude saturates just above
// 32 bits so that overflow can be told apart from 4294967295.
uint64_t readdigits(const char *p, int base) {
    uint64_t value = 0;
    for (; digitvalue(*p) < base; ++p) {
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitvalue(*p));
        // Capping at 2^32 on every digit keeps the next multiplication far inside 64 bits, however
        // long the text is.
        value = std::min<uint64_t>(value, saturated + 1);
    }
    return value;
}

uint32_t clampunsigned(uint32_t v, uint32_t lo, uint32_t hi) {
    return std::clamp(v, lo, hi);
}

// Values from 2^31 up turn negative in the cast, so "-1" ends at lo here but at hi in
// clampunsigned.
int32_t clampsigned(uint32_t v, int32_t lo, int32_t hi) {
    return std::clamp(static_cast<int32_t>(v), lo, hi);
}

}  // namespace

uint32_t configvalue(const char *text) {
    const char *p = text;
    while (isspacechar(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    // The prefix counts only when a hex digit follows; "0xg" is read as octal and gives 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitvalue(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const uint64_t magnitude = readdigits(p, base);
    // Overflow wins over the sign, whereas "-1" is in range and wraps to 4294967295 below.
    if (magnitude > saturated) return static_cast<uint32_t>(saturated);
    const auto value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

configvalues readconfig(const char *const *params, direction dir) {
    const bool mod = dir == direction::modulator;
    const auto item = [params](int i, uint32_t fallback) {
        return params && params[i] ? configvalue(params[i]) : fallback;
    };
    configvalues c{};
    c.bitrate = clampunsigned(item(0, 2500), 1000, 5000);
    c.depth = clampsigned(item(1, 8), 0, maxdepth);
    c.fectype = clampsigned(item(2, 3), 0, 3);
    c.tunelen = std::min(item(3, mod ? 32u : 16u), mod ? 64u : 32u);
    c.prelen = mod ? clampunsigned(item(4, 32), 16, 64) : clampunsigned(item(4, 16), 8, 32);
    return c;
}

double fsintof(uint32_t bitrate) {
    return bitrate * ratefactor;
}

int preferredsamprate(uint32_t bitrate) {
    return static_cast<int>(fsintof(bitrate) * 3 + 0.5);
}

uint32_t bufsizefor(uint32_t samprate, uint32_t bitrate) {
    // The fraction is dropped: 8000 and 2500 give just under 112, hence 111, because ratefactor
    // lies slightly above 16/15.
    return static_cast<uint32_t>(32.0 * samprate / fsintof(bitrate) + 16);
}

bool samprateok(uint32_t samprate) {
    return samprate >= minsamprate && samprate <= maxsamprate;
}
