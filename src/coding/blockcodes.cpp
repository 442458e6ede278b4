// The four block-code schemes on 15-bit code words. Pure functions of their
// arguments and of four constant tables; each table checks at compile time
// the rule it follows, so a mistyped entry cannot build.
#include "coding/blockcodes.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace {

constexpr uint32_t wordmask = 0x7fff;

// Check bits (positions 11..14) contributed by each Hamming data bit: the
// 4-bit values of weight two or more in increasing order, so that every
// data position has a distinct syndrome that no single check bit has.
constexpr std::array<uint32_t, 11> hamparity = {
    0x1800, 0x2800, 0x3000, 0x3800, 0x4800, 0x5000, 0x5800, 0x6000, 0x6800, 0x7000, 0x7800,
};

// Error pattern for each Hamming syndrome: the one position with that syndrome.
constexpr std::array<uint32_t, 16> hamsyndrome = {
    0x0000, 0x0800, 0x1000, 0x0001, 0x2000, 0x0002, 0x0004, 0x0008,
    0x4000, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100, 0x0200, 0x0400,
};

// Data bits (positions 0..6) whose parity forms each BCH check bit; entry 0
// gives position 14, entry 7 position 7.
constexpr std::array<uint8_t, 8> bchmasks = {0x68, 0x34, 0x1a, 0x0d, 0x6e, 0x37, 0x73, 0x51};

// The (15,5) Reed-Muller code words, indexed by data value.
constexpr std::array<uint32_t, 32> rmcodes = {
    0x0000, 0x007f, 0x0787, 0x07f8, 0x1999, 0x19e6, 0x1e1e, 0x1e61, 0x2aaa, 0x2ad5, 0x2d2d,
    0x2d52, 0x3333, 0x334c, 0x34b4, 0x34cb, 0x4b34, 0x4b4b, 0x4cb3, 0x4ccc, 0x52ad, 0x52d2,
    0x552a, 0x5555, 0x619e, 0x61e1, 0x6619, 0x6666, 0x7807, 0x7878, 0x7f80, 0x7fff,
};

constexpr bool hamparityfollowsrule() {
    std::size_t i = 0;
    for (uint32_t v = 1; v < 16; ++v) {
        if (std::popcount(v) < 2) continue;
        if (i >= hamparity.size() || hamparity[i++] != v << 11) return false;
    }
    return i == hamparity.size();
}
static_assert(hamparityfollowsrule());

// Syndrome of a single error at each of the 15 positions.
constexpr uint32_t positionsyndrome(int pos) {
    return pos < 11 ? hamparity[static_cast<std::size_t>(pos)] >> 11 : 1u << (pos - 11);
}

constexpr bool hamsyndromematchesparity() {
    if (hamsyndrome[0] != 0) return false;
    for (int pos = 0; pos < 15; ++pos)
        if (hamsyndrome[positionsyndrome(pos)] != 1u << pos) return false;
    return true;
}
static_assert(hamsyndromematchesparity());

constexpr bool rmlinear() {
    for (std::size_t a = 0; a < rmcodes.size(); ++a)
        for (std::size_t b = 0; b < rmcodes.size(); ++b)
            if (rmcodes[a ^ b] != (rmcodes[a] ^ rmcodes[b])) return false;
    return true;
}
static_assert(rmlinear());

constexpr uint32_t bitparity(uint32_t value, int n) {
    const uint32_t mask = n >= 32 ? ~0u : (1u << n) - 1;
    return static_cast<uint32_t>(std::popcount(value & mask)) & 1u;
}

constexpr uint32_t bchcheckbits(uint32_t d) {
    uint32_t p = 0;
    for (const uint8_t mask : bchmasks) p = (p << 1) | bitparity(d & mask, 8);
    return p;
}

// Remainder of a code word read as a polynomial, bit i the coefficient of
// x^(14-i), divided by g(x) = x^8 + x^7 + x^6 + x^4 + 1.
constexpr uint32_t bchremainder(uint32_t word) {
    constexpr uint32_t g = 0x1d1;  // x^8 + x^7 + x^6 + x^4 + 1, x^k at bit k
    uint32_t poly = 0;
    for (int i = 0; i < 15; ++i) poly |= ((word >> i) & 1u) << (14 - i);
    for (int k = 14; k >= 8; --k)
        if (poly & (1u << k)) poly ^= g << (k - 8);
    return poly;
}

// The encoder is systematic for the cyclic BCH code: each data bit's code
// word is a multiple of g(x), hence so is every code word.
constexpr bool bchmasksmatchgenerator() {
    for (uint32_t i = 0; i < 7; ++i)
        if (bchremainder((1u << i) + (bchcheckbits(1u << i) << 7)) != 0) return false;
    return true;
}
static_assert(bchmasksmatchgenerator());

// Parity checks of the BCH code that meet only in position 0: positions
// {0,2,3,11}, {0,1,9,13}, {0,8,12,14}, {0,4,6,7}.
constexpr std::array<uint32_t, 4> bchchecks = {0x080d, 0x2203, 0x5101, 0x00d1};

// Each check is even on every code word and the four share position 0 only.
constexpr bool bchchecksvalid() {
    uint32_t common = wordmask;
    for (const uint32_t c : bchchecks) {
        common &= c;
        for (uint32_t i = 0; i < 7; ++i)
            if (bitparity(((1u << i) + (bchcheckbits(1u << i) << 7)) & c, 15) != 0) return false;
    }
    return common == 1;
}
static_assert(bchchecksvalid());

}  // namespace

uint32_t wordbitsfor(int32_t fectype) {
    switch (fectype) {
        case 1:
            return 11;
        case 2:
            return 7;
        case 3:
            return 5;
        default:
            return 15;
    }
}

uint32_t parity(uint32_t value, int n) {
    return bitparity(value, n);
}

uint32_t hamencode(uint32_t data) {
    const uint32_t d = data & 0x7ff;
    uint32_t chk = 0;
    for (std::size_t i = 0; i < hamparity.size(); ++i)
        if (d & (1u << i)) chk ^= hamparity[i];
    return d | chk;
}

uint32_t hamdecode(uint32_t word, uint32_t &correction) {
    const uint32_t s = ((word ^ hamencode(word)) >> 11) & 0xf;
    const uint32_t e = hamsyndrome[s];
    correction = e;
    return word ^ e;
}

uint32_t bchencode(uint32_t data) {
    const uint32_t d = data & 0x7f;
    return d + (bchcheckbits(d) << 7);
}

// One-step majority logic: each pass decides position 0 from the four
// checks that meet there, then rotates the word right so that the next
// position comes to 0. Decided bits feed the later checks.
uint32_t bchdecode(uint32_t word, uint32_t &correction) {
    uint32_t b = word & wordmask;
    for (int pass = 0; pass < 15; ++pass) {
        uint32_t failing = 0;
        for (const uint32_t c : bchchecks) failing += bitparity(b & c, 15);
        const uint32_t v = (b & 1u) ^ (failing >= 3 ? 1u : 0u);
        b = (b >> 1) | (v << 14);
    }
    correction = (word & wordmask) ^ b;
    return b & 0x7f;
}

uint32_t rmencode(uint32_t data) {
    return rmcodes[data & 0x1f];
}

// Nearest code word; ties go to the lowest data value.
uint32_t rmdecode(uint32_t word, uint32_t &correction) {
    int best = 16;
    uint32_t result = 0;
    for (uint32_t i = 0; i < rmcodes.size(); ++i) {
        const uint32_t x = word ^ rmcodes[i];
        const int w = std::popcount(x);
        if (w < best) {
            best = w;
            result = i;
            correction = x;
        }
    }
    return result;
}

uint32_t fecencode(const blockcode &code, uint32_t data) {
    switch (code.fectype) {
        case 1:
            return hamencode(data);
        case 2:
            return bchencode(data);
        case 3:
            return rmencode(data);
        default:
            return data;
    }
}

uint32_t fecdecode(const blockcode &code, uint32_t word, uint32_t &correction) {
    switch (code.fectype) {
        case 1:
            return hamdecode(word, correction);
        case 2:
            return bchdecode(word, correction);
        case 3:
            return rmdecode(word, correction);
        default:
            return word;
    }
}
