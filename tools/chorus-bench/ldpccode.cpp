/*
 * Encodes and decodes byte blocks with a rate 1/2 LDPC code, leaving belief propagation to IT++.
 * One table of cyclic shifts, scaled to the expansion z, defines both the parity check matrix
 * handed to IT++ and the encoder's equations, so the two cannot drift apart. A block is cut into
 * one or more words by ldpc_layout, which needs only the byte count; encoder and decoder each
 * derive the same split from it. Information bits a word does not need are zeros that are never
 * sent, and the decoder puts them back as near certainties. Throughout, a positive ratio means a 1
 * bit.
 */
#include "ldpccode.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <itpp/comm/ldpc.h>

namespace chorus::bench {

namespace {

// The rate 1/2 base matrix at its largest expansion, z = 96: the cyclic
// shift of each z x z block, -1 where the block is zero. Columns 0..11
// take the information, 12..23 the parity: column 12 with its equal
// shifts in rows 0 and 11 and a 0 in row 5, then the dual diagonal.
constexpr std::array<std::array<int, LdpcCode::base_columns>, LdpcCode::base_rows> base = {{
    {-1, 94, 73, -1, -1, -1, -1, -1, 55, 83, -1, -1, 7, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, 27, -1, -1, -1, 22, 79, 9, -1, -1, -1, 12, -1, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, 24, 22, 81, -1, 33, -1, -1, -1, 0, -1, -1, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1},
    {61, -1, 47, -1, -1, -1, -1, -1, 65, 25, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, 39, -1, -1, -1, 84, -1, -1, 41, 72, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, 46, 40, -1, 82, -1, -1, -1, 79, 0, -1, -1, -1, -1, 0, 0, -1, -1, -1, -1, -1},
    {-1, -1, 95, 53, -1, -1, -1, -1, -1, 14, 18, -1, -1, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1, -1},
    {-1, 11, 73, -1, -1, -1, 2, -1, -1, 47, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1},
    {12, -1, -1, -1, 83, 24, -1, 43, -1, -1, -1, 51, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, -1, -1},
    {-1, -1, -1, -1, -1, 94, -1, 59, -1, -1, 70, 72, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, -1},
    {-1, -1, 7, 65, -1, -1, -1, -1, 39, 49, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0},
    {43, -1, -1, -1, -1, 66, -1, 41, -1, -1, -1, 26, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0},
}};
// The number of information columns, equal to the number of rows because at rate 1/2 the 24
// columns split evenly into 12 and 12.
constexpr std::size_t first_parity_column = LdpcCode::base_rows;
// The log-likelihood ratio of a known bit (a shortened word's zeros).
constexpr double known_llr = 50.0;

}  // namespace

// Held through a pointer, so that moving an LdpcCode leaves the IT++ objects where they are.
struct LdpcCode::Decoder {
    itpp::LDPC_Parity parity;
    itpp::LDPC_Code code;
};

// Expands the table into the full matrix: in a block of shift s, row i has its single 1 in column
// (i + s) mod z. At z = 96 the block in row 0, column 1 has shift 94, so check 0 takes bit 96 + 94
// = 190 and check 2 wraps round to bit 96. parity() must use the same indexing.
LdpcCode::LdpcCode(std::size_t z) : z_(z) {
    if (z < min_z || z > max_z || z % z_step != 0)
        throw std::invalid_argument("LDPC expansion out of range");
    decoder_ = std::make_unique<Decoder>();
    auto &h = decoder_->parity;
    h.initialize(static_cast<int>(parity_bits()), static_cast<int>(code_bits()));
    for (std::size_t r = 0; r < base_rows; ++r)
        for (std::size_t c = 0; c < base_columns; ++c)
            if (const int s = shift(r, c); s >= 0)
                for (std::size_t i = 0; i < z_; ++i)
                    h.set(static_cast<int>(r * z_ + i),
                          static_cast<int>(c * z_ + (i + static_cast<std::size_t>(s)) % z_), 1);
    // No generator matrix is given, because parity() encodes directly from the shifts; false turns
    // off IT++'s integrity check.
    decoder_->code.set_code(&h, nullptr, false);
}

// Defaulted here and not in the class, because destroying the pointer needs Decoder to be
// complete. A moved-from object has no decoder left and may only be destroyed or assigned to.
LdpcCode::~LdpcCode() = default;
LdpcCode::LdpcCode(LdpcCode &&) noexcept = default;
LdpcCode &LdpcCode::operator=(LdpcCode &&) noexcept = default;

int LdpcCode::shift(std::size_t r, std::size_t c) const {
    // Smaller expansions scale the shifts down, rounding toward zero.
    const int s = base[r][c];
    // Values of -1 and 0 pass unscaled; -1 must, being a marker and not a shift. With z = 48, 94
    // becomes 47 and 7 becomes 3. Equal shifts stay equal after scaling, which parity() relies on
    // for column 12.
    return s <= 0 ? s : static_cast<int>(static_cast<std::size_t>(s) * z_ / max_z);
}

// Solves the check equations by substitution, without a generator matrix: the sum of all block
// rows gives the first parity block, and each row then gives the next one. info holds one bit per
// byte, with the shortened positions already set to zero.
std::vector<uint8_t> LdpcCode::parity(std::span<const uint8_t> info) const {
    if (info.size() != info_bits()) throw std::invalid_argument("LDPC information length");
    // lambda_r: block row r's checks over the information alone.
    std::vector<uint8_t> lambda(parity_bits(), 0);
    for (std::size_t r = 0; r < base_rows; ++r)
        for (std::size_t c = 0; c < first_parity_column; ++c)
            if (const int s = shift(r, c); s >= 0)
                for (std::size_t i = 0; i < z_; ++i)
                    lambda[r * z_ + i] ^= info[c * z_ + (i + static_cast<std::size_t>(s)) % z_];
    // The rows summed: the dual diagonal cancels and so do the equal
    // shifts of column 12 in rows 0 and 11, leaving its first block.
    std::vector<uint8_t> p(parity_bits(), 0);
    // What survives in the sum is the 0 shift of column 12 in row 5, an unshifted copy of the
    // first parity block. So that block is the plain sum of the lambdas, with no rotation to undo.
    for (std::size_t r = 0; r < base_rows; ++r)
        for (std::size_t i = 0; i < z_; ++i) p[i] ^= lambda[r * z_ + i];
    // Then block row r gives parity block r + 1.
    for (std::size_t r = 0; r + 1 < base_rows; ++r) {
        // Non-negative only in rows 0 and 5 here; row 11, the third with a block in column 12, is
        // never visited, since its check already follows from the sum of the rows.
        const int s = shift(r, first_parity_column);
        for (std::size_t i = 0; i < z_; ++i) {
            uint8_t v = lambda[r * z_ + i];
            if (s >= 0) v ^= p[(i + static_cast<std::size_t>(s)) % z_];
            // Row 0 is left out because its only diagonal block is parity block 1; the first
            // parity block enters it through column 12, already added with its shift.
            if (r > 0) v ^= p[r * z_ + i];
            p[(r + 1) * z_ + i] = v;
        }
    }
    return p;
}

// Tests against the matrix the decoder uses, and so also checks the output of parity(). Only the
// lowest bit of each byte counts, and a wrong length is answered with false, not an exception.
bool LdpcCode::is_code_word(std::span<const uint8_t> bits) const {
    if (bits.size() != code_bits()) return false;
    itpp::bvec b(static_cast<int>(bits.size()));
    for (std::size_t i = 0; i < bits.size(); ++i) b[static_cast<int>(i)] = bits[i] & 1;
    return decoder_->code.syndrome_check(b);
}

// Hard decisions on decode_soft's result. info is written even when false is returned, and a ratio
// of exactly 0 becomes a 0 bit.
bool LdpcCode::decode(std::span<const float> llr, std::span<uint8_t> info, int iterations) {
    if (info.size() != info_bits()) throw std::invalid_argument("LDPC decoder lengths");
    std::vector<float> posterior(code_bits());
    const bool met = decode_soft(llr, posterior, iterations);
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = posterior[i] > 0 ? 1 : 0;
    return met;
}

// Takes and returns ratios for the whole word, information first and then parity. IT++ works on
// quantized integer ratios of the opposite sign, so values are negated and converted on the way in
// and again on the way out.
bool LdpcCode::decode_soft(std::span<const float> llr, std::span<float> posterior, int iterations) {
    if (llr.size() != code_bits() || posterior.size() != code_bits())
        throw std::invalid_argument("LDPC decoder lengths");
    auto &code = decoder_->code;
    code.set_exit_conditions(iterations, true, true);
    const itpp::LLR_calc_unit unit = code.get_llrcalc();
    // IT++ counts a positive ratio for a 0 bit.
    itpp::QLLRvec in(static_cast<int>(llr.size())), out;
    for (std::size_t i = 0; i < llr.size(); ++i)
        in[static_cast<int>(i)] = unit.to_qllr(-static_cast<double>(llr[i]));
    const int result = code.bp_decode(in, out);
    for (std::size_t i = 0; i < posterior.size(); ++i)
        posterior[i] = -static_cast<float>(unit.to_double(out[static_cast<int>(i)]));
    return result > 0;
}

std::size_t LdpcLayout::word_info(std::size_t w) const {
    // The first words take the remainder, one bit each: 10 bits in 3 words make 4, 3 and 3. No
    // word exceeds its information bits, because the layout's words together hold at least
    // info_bits.
    return info_bits / words + (w < info_bits % words ? 1 : 0);
}

// Uses the fewest words first, since longer words correct better, then the smallest z that holds
// the bits. A word takes at most 12 * 96 = 1152 bits: 128 bytes are 1024 bits and fit in one word,
// 300 bytes are 2400 bits and need three. Rounding the words up means z = max_z is enough. An
// empty block still gets one word, with no information bits.
LdpcLayout ldpc_layout(std::size_t bytes) {
    const std::size_t bits = 8 * bytes;
    const std::size_t largest = LdpcCode::base_rows * LdpcCode::max_z;
    const std::size_t words = std::max<std::size_t>(1, (bits + largest - 1) / largest);
    std::size_t z = LdpcCode::min_z;
    while (words * LdpcCode::base_rows * z < bits) z += LdpcCode::z_step;
    return {words, z, bits};
}

namespace {

// Bit k of the bytes, most significant bit first.
uint8_t bit_of(std::span<const uint8_t> bytes, std::size_t k) {
    return static_cast<uint8_t>((bytes[k / 8] >> (7 - k % 8)) & 1u);
}

}  // namespace

std::vector<uint8_t> ldpc_encode(std::span<const uint8_t> bytes) {
    const LdpcLayout l = ldpc_layout(bytes.size());
    const LdpcCode code(l.z);
    std::vector<uint8_t> sent;
    sent.reserve(l.sent_bits());
    std::vector<uint8_t> info(code.info_bits());
    std::size_t k = 0;
    for (std::size_t w = 0; w < l.words; ++w) {
        // The buffer is reused, so it is cleared for each word: parity is computed over the unsent
        // positions too, and the decoder assumes they are zero.
        std::fill(info.begin(), info.end(), 0);
        const std::size_t n = l.word_info(w);
        for (std::size_t i = 0; i < n; ++i) info[i] = bit_of(bytes, k++);
        // Only the n used bits go out, followed by all the parity bits. Shortening thus lowers the
        // rate slightly below 1/2 instead of sending padding.
        sent.insert(sent.end(), info.begin(), info.begin() + static_cast<std::ptrdiff_t>(n));
        const auto p = code.parity(info);
        sent.insert(sent.end(), p.begin(), p.end());
    }
    return sent;
}

// Decodes word by word and returns how many were counted as good, with posteriors in the same
// order as the sent bits. The code must have been built with the layout's z.
std::size_t ldpc_decode_soft(LdpcCode &code, const LdpcLayout &layout, std::span<const float> llr,
                             std::span<float> posterior, int iterations) {
    if (code.z() != layout.z || llr.size() != layout.sent_bits() || posterior.size() != llr.size())
        throw std::invalid_argument("LDPC block lengths");
    std::vector<float> word(code.code_bits()), post(code.code_bits());
    std::size_t at = 0, good = 0;
    for (std::size_t w = 0; w < layout.words; ++w) {
        // The word's sent bits, with its unused information bits known zeros.
        const std::size_t n = layout.word_info(w), sent = n + code.parity_bits();
        const auto from = llr.begin() + static_cast<std::ptrdiff_t>(at);
        std::copy_n(from, n, word.begin());
        // Negative because a positive ratio means a 1 here. These positions exist only inside the
        // decoder and are dropped again when the posteriors are copied out.
        std::fill_n(word.begin() + static_cast<std::ptrdiff_t>(n), code.info_bits() - n,
                    -static_cast<float>(known_llr));
        std::copy_n(from + static_cast<std::ptrdiff_t>(n), code.parity_bits(),
                    word.begin() + static_cast<std::ptrdiff_t>(code.info_bits()));
        if (code.decode_soft(word, post, iterations)) ++good;
        const auto to = posterior.begin() + static_cast<std::ptrdiff_t>(at);
        std::copy_n(post.begin(), n, to);
        std::copy_n(post.begin() + static_cast<std::ptrdiff_t>(code.info_bits()),
                    code.parity_bits(), to + static_cast<std::ptrdiff_t>(n));
        // Words may differ in length by one bit, so the position is accumulated and not computed
        // from w.
        at += sent;
    }
    return good;
}

// Reads the information bits out of a block's sent-order ratios, skipping each word's parity. The
// layout comes from out's size, so out must have exactly the length that was encoded.
void ldpc_bytes(std::span<const float> sent, std::span<uint8_t> out) {
    const LdpcLayout l = ldpc_layout(out.size());
    std::fill(out.begin(), out.end(), 0);
    std::size_t at = 0, k = 0;
    for (std::size_t w = 0; w < l.words; ++w) {
        const std::size_t n = l.word_info(w);
        // k runs on across words while i restarts, because words need not end on byte boundaries.
        // The bit order mirrors bit_of: k = 10 sets 0x20 in out[1].
        for (std::size_t i = 0; i < n; ++i, ++k)
            if (sent[at + i] > 0) out[k / 8] = static_cast<uint8_t>(out[k / 8] | 0x80u >> (k % 8));
        at += n + LdpcCode::base_rows * l.z;
    }
}

// The bytes are written whatever the decoder's success; the caller compares the returned count
// with the layout's words to tell whether every word was good.
std::size_t ldpc_decode(LdpcCode &code, std::span<const float> llr, std::span<uint8_t> out,
                        int iterations) {
    std::vector<float> posterior(llr.size());
    const std::size_t good =
        ldpc_decode_soft(code, ldpc_layout(out.size()), llr, posterior, iterations);
    ldpc_bytes(posterior, out);
    return good;
}

}  // namespace chorus::bench
