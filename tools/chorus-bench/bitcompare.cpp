#include "bitcompare.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace chorus::bench {

namespace {

// A bit stream packed 64 bits to a word, bit i in word i / 64 at bit i % 64,
// with one zero word of padding so that a 64-bit window may start anywhere.
struct BitStream {
    std::vector<std::uint64_t> words;
    std::uint64_t bits = 0;

    explicit BitStream(std::span<const std::uint8_t> bytes)
        : words(bytes.size() / 8 + 2, 0), bits(bytes.size() * 8) {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            words[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
    }

    // Bits pos .. pos + 63; bits past the end read as 0.
    std::uint64_t window(std::uint64_t pos) const {
        const std::size_t w = static_cast<std::size_t>(pos / 64);
        const unsigned s = static_cast<unsigned>(pos % 64);
        if (w >= words.size()) return 0;
        std::uint64_t v = words[w] >> s;
        if (s != 0 && w + 1 < words.size()) v |= words[w + 1] << (64 - s);
        return v;
    }
};

// Differences between len bits of a from apos and of b from bpos.
std::uint64_t distance(const BitStream &a, std::uint64_t apos, const BitStream &b,
                       std::uint64_t bpos, std::uint64_t len) {
    std::uint64_t d = 0;
    for (std::uint64_t i = 0; i < len; i += 64) {
        std::uint64_t x = a.window(apos + i) ^ b.window(bpos + i);
        const std::uint64_t n = len - i;
        if (n < 64) x &= (std::uint64_t{1} << n) - 1;
        d += static_cast<std::uint64_t>(std::popcount(x));
    }
    return d;
}

}  // namespace

BitCount compare_bits(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> received) {
    const BitStream tx(sent);
    const BitStream rx(received);
    BitCount r;
    r.missing = tx.bits;
    const std::uint64_t probe = std::min<std::uint64_t>(512, tx.bits);
    const std::uint64_t from = std::min<std::uint64_t>(64, tx.bits - probe);
    if (probe == 0 || rx.bits < probe) return r;

    std::uint64_t best = probe + 1, best_at = 0;
    for (std::uint64_t at = 0; at + probe <= rx.bits; ++at) {
        const std::uint64_t d = distance(tx, from, rx, at, probe);
        if (d < best) {
            best = d;
            best_at = at;
            if (d == 0) break;
        }
    }
    if (best * 10 > probe * 3) return r;

    // Sent bit i lies at received bit i + shift.
    const std::int64_t shift = static_cast<std::int64_t>(best_at) - static_cast<std::int64_t>(from);
    const std::uint64_t first = shift < 0 ? static_cast<std::uint64_t>(-shift) : 0;
    const std::uint64_t end = std::min<std::uint64_t>(
        tx.bits, static_cast<std::uint64_t>(static_cast<std::int64_t>(rx.bits) - shift));
    r.found = true;
    r.offset = shift;
    r.compared = end - first;
    r.errors =
        distance(tx, first, rx,
                 static_cast<std::uint64_t>(static_cast<std::int64_t>(first) + shift), r.compared);
    r.missing = tx.bits - r.compared;
    return r;
}

}  // namespace chorus::bench
