// A systematic erasure code over equal-length blocks: a group of k data
// blocks and any number of repair blocks (row k, k+1, ... up to 254) such
// that any k of them give back the data. Reed-Solomon with a Cauchy
// generator over GF(2^8), by ISA-L: every k rows of the generator form an
// invertible matrix, so any mix of data and repair blocks decodes.
#ifndef CHORUS_TOOLS_ERASURE_H
#define CHORUS_TOOLS_ERASURE_H

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace chorus::erasure {

// GF(2^8) has 255 non-zero elements: a group holds at most 255 blocks,
// data and repair together, numbered 0..254 (data first).
inline constexpr int max_rows = 255;

using Block = std::vector<uint8_t>;

// The repair blocks of rows (each k..max_rows-1) for k data blocks of equal
// length. Throws std::invalid_argument on sizes that do not fit.
std::vector<Block> encode(const std::vector<Block> &data, const std::vector<int> &rows);

// The k data blocks from any k received blocks (row, block); more than k
// are allowed and the extra ones ignored. nullopt when fewer than k
// distinct rows are given or the blocks differ in length or a row is out of
// range.
std::optional<std::vector<Block>> decode(
    int k, const std::vector<std::pair<int, const Block *>> &received);

}  // namespace chorus::erasure

#endif
