// The long block code the bench measures robust mode's K=9 code against
// (codecompare.h): the rate 1/2 quasi-cyclic LDPC code of the IEEE 802.16e
// family (a 12 x 24 base matrix of cyclic shifts, expanded by a factor z
// from 24 to 96), decoded by belief propagation (IT++). Its code words run
// to 2304 bits, where the K=9 code's memory is nine bits.
//
// The code is built from its table, not from a library's generator, so
// that its bits depend on nothing but this file. The encoder is the
// code's own back substitution over the dual-diagonal parity part.
#ifndef CHORUS_BENCH_LDPCCODE_H
#define CHORUS_BENCH_LDPCCODE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace chorus::bench {

// One expansion of the code: 12 z information bits, 12 z parity bits.
class LdpcCode {
public:
    static constexpr std::size_t base_rows = 12;
    static constexpr std::size_t base_columns = 24;
    static constexpr std::size_t min_z = 24;
    static constexpr std::size_t max_z = 96;
    static constexpr std::size_t z_step = 4;

    // z in [min_z, max_z], a multiple of z_step; throws
    // std::invalid_argument otherwise.
    explicit LdpcCode(std::size_t z);
    ~LdpcCode();
    LdpcCode(LdpcCode &&) noexcept;
    LdpcCode &operator=(LdpcCode &&) noexcept;

    std::size_t z() const { return z_; }
    std::size_t info_bits() const { return base_rows * z_; }
    std::size_t parity_bits() const { return base_rows * z_; }
    std::size_t code_bits() const { return base_columns * z_; }

    // The parity bits (0 or 1) of info_bits() information bits.
    std::vector<uint8_t> parity(std::span<const uint8_t> info) const;
    // Whether bits (code_bits() of them: information, then parity) satisfy
    // every check.
    bool is_code_word(std::span<const uint8_t> bits) const;
    // Decodes code_bits() log-likelihood ratios (positive: a 1 bit) into
    // the information bits. Returns whether every check was met within
    // iterations. Not thread-safe: one code per thread.
    bool decode(std::span<const float> llr, std::span<uint8_t> info, int iterations);
    // The same with the a-posteriori ratios of every bit (code_bits()).
    bool decode_soft(std::span<const float> llr, std::span<float> posterior, int iterations);

private:
    // Block row r, block column c: the cyclic shift, or -1 for none.
    int shift(std::size_t r, std::size_t c) const;

    std::size_t z_;
    struct Decoder;
    std::unique_ptr<Decoder> decoder_;
};

// A block of bytes as one or more shortened code words: the bytes' bits
// (most significant first) shared out evenly over the fewest code words of
// the smallest expansion that holds them; each word's unused information
// bits are known zeros and not sent. Sent, word after word: the word's
// information bits, then its parity bits.
struct LdpcLayout {
    std::size_t words;
    std::size_t z;
    std::size_t info_bits;  // of all the words: 8 x bytes
    // Information bits word w carries.
    std::size_t word_info(std::size_t w) const;
    std::size_t sent_bits() const { return info_bits + words * LdpcCode::base_rows * z; }
};
LdpcLayout ldpc_layout(std::size_t bytes);

// The sent bits (0 or 1) of a block of bytes.
std::vector<uint8_t> ldpc_encode(std::span<const uint8_t> bytes);

// Decodes the sent bits' log-likelihood ratios (positive: a 1 bit) into
// out (its size the block's bytes), with a code of the layout's expansion.
// Returns the code words that met every check.
std::size_t ldpc_decode(LdpcCode &code, std::span<const float> llr, std::span<uint8_t> out,
                        int iterations);
// The a-posteriori ratios of the sent bits (posterior, as many as llr);
// returns the code words that met every check.
std::size_t ldpc_decode_soft(LdpcCode &code, const LdpcLayout &layout, std::span<const float> llr,
                             std::span<float> posterior, int iterations);
// The bytes the sent bits' ratios (positive: a 1 bit) say, into out (its
// size the block's bytes).
void ldpc_bytes(std::span<const float> sent, std::span<uint8_t> out);

}  // namespace chorus::bench

#endif
