// The bit interleaver of robust mode: where each coded bit of a block goes
// among the block's symbol positions (30 per symbol: two 15-bit words, bit
// t of each word on tone t).
//
// Coded bit j goes to position (j * step) mod n, with step coprime to n and
// near n / golden ratio. Neighbouring coded bits therefore land far apart
// in time (a fade of a few symbols touches coded bits spread over the whole
// block, never a run of them) and, because step is coprime to 30, on
// different tones: a fade that takes out one tone takes out every 15th or
// so coded bit, which the Viterbi decoder rides through.
#ifndef CHORUS_TOOLS_BITINTERLEAVER_H
#define CHORUS_TOOLS_BITINTERLEAVER_H

#include <cstddef>
#include <vector>

namespace chorus {

class BitInterleaver {
public:
    // A permutation of n positions (n > 0).
    explicit BitInterleaver(std::size_t n);

    std::size_t size() const { return n_; }
    std::size_t step() const { return step_; }
    // Position of coded bit j (j < size()).
    std::size_t position(std::size_t j) const { return (j * step_) % n_; }

private:
    std::size_t n_;
    std::size_t step_;
};

}  // namespace chorus

#endif
