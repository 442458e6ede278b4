// Convolutional bit interleaver: position p of a code word is delayed by
// ((4p) mod 15) * depth words, so bits on neighbouring tones leave
// 4 * depth words apart and every bit spends 15 * depth words in transit.
#include "coding/interleaver.h"

#include <array>
#include <cstdint>

namespace {

// Entry k selects the code-word position whose bit is delayed k * depth words.
constexpr std::array<uint32_t, numtones> ilvmasks = {
    0x0001, 0x0010, 0x0100, 0x1000, 0x0002, 0x0020, 0x0200, 0x2000,
    0x0004, 0x0040, 0x0400, 0x4000, 0x0008, 0x0080, 0x0800,
};

constexpr bool ilvmasksfollowrule() {
    for (uint32_t k = 0; k < ilvmasks.size(); ++k)
        if (ilvmasks[k] != 1u << ((4 * k) % 15)) return false;
    return true;
}
static_assert(ilvmasksfollowrule());

// Words in the ring for this depth; 0 means the interleaver is off. A depth
// outside the configured range also switches it off rather than running
// past the ring.
uint32_t ringlength(const interleaver &il) {
    return il.depth > 0 && il.depth <= maxdepth ? static_cast<uint32_t>(il.depth) * numtones : 0;
}

}  // namespace

uint32_t interleave(interleaver &il, uint32_t word) {
    const uint32_t n = ringlength(il);
    if (n == 0) return word;
    const auto step = static_cast<uint32_t>(il.depth);
    uint32_t j = il.ringidx;
    for (const uint32_t mask : ilvmasks) {
        il.ring[j] |= word & mask;
        j = (j + step) % n;
    }
    const uint32_t out = il.ring[il.ringidx];
    il.ring[il.ringidx] = 0;
    il.ringidx = (il.ringidx + 1) % n;
    return out;
}

uint32_t deinterleave(interleaver &il, uint32_t word) {
    const uint32_t n = ringlength(il);
    if (n == 0) return word;
    const auto step = static_cast<uint32_t>(il.depth);
    uint32_t out = 0;
    uint32_t j = il.ringidx;
    for (const uint32_t mask : ilvmasks) {
        out |= il.ring[j] & mask;
        j = (j + step) % n;
    }
    // Stored after the reads: the new word contributes nothing to this result.
    il.ring[il.ringidx] = word;
    il.ringidx = (il.ringidx + 1) % n;
    return out;
}

void ilvreset(interleaver &il) {
    for (uint32_t &slot : il.ring) slot = 0;
    il.ringidx = 0;
}
