/*
 * Turns bytes into the coded bits of a terminated block and soft symbols back into bytes, the
 * latter through libfec's Viterbi decoders. Encoder and decoder both size a block with
 * coded_bits(), so a block that one writes has the length the other demands. Each decode creates
 * and destroys its own decoder object; none is kept between calls.
 */
#include "robust/convcode.h"

#include <bit>
#include <memory>
#include <stdexcept>

extern "C" {
#include <fec.h>
}

namespace chorus {

namespace {

// The decoders' own generator polynomials, so that encoder and decoder
// cannot disagree.
constexpr unsigned k9polys[2] = {V29POLYA, V29POLYB};
constexpr unsigned k9r3polys[3] = {V39POLYA, V39POLYB, V39POLYC};

// The decoders differ only in their function names.
struct Decoder {
    void *(*create)(int);
    int (*init)(void *, int);
    int (*update)(void *, unsigned char *, int);
    int (*chainback)(void *, unsigned char *, unsigned int, unsigned int);
    void (*destroy)(void *);
};

Decoder decoder_of(ConvCode code) {
    switch (code) {
        case ConvCode::k9r2:
            return {create_viterbi29, init_viterbi29, update_viterbi29_blk, chainback_viterbi29,
                    delete_viterbi29};
        case ConvCode::k9r3:
            return {create_viterbi39, init_viterbi39, update_viterbi39_blk, chainback_viterbi39,
                    delete_viterbi39};
    }
    throw std::logic_error("unknown convolutional code");
}

}  // namespace

std::span<const unsigned> generators(ConvCode code) {
    switch (code) {
        case ConvCode::k9r2:
            return k9polys;
        case ConvCode::k9r3:
            return k9r3polys;
    }
    // A value outside the enum gets k9r2's polynomials here and its shape in shape_of(), whereas
    // decoder_of() throws.
    return k9polys;
}

ConvShape shape_of(ConvCode code) {
    switch (code) {
        case ConvCode::k9r2:
            return {9, 2};
        case ConvCode::k9r3:
            return {9, 3};
    }
    return {9, 2};
}

std::size_t coded_bits(ConvCode code, std::size_t info_bytes) {
    // The K-1 tail bits are coded like data: 10 bytes at k9r3 make (80 + 8) * 3 = 264 bits.
    const ConvShape s = shape_of(code);
    return (8 * info_bytes + static_cast<std::size_t>(s.constraint - 1)) *
           static_cast<std::size_t>(s.coded_per_bit);
}

std::vector<uint8_t> conv_encode(ConvCode code, std::span<const uint8_t> data) {
    const ConvShape s = shape_of(code);
    const auto polys = generators(code);
    std::vector<uint8_t> out;
    out.reserve(coded_bits(code, data.size()));
    unsigned state = 0;
    const std::size_t bits = 8 * data.size() + static_cast<std::size_t>(s.constraint - 1);
    for (std::size_t i = 0; i < bits; ++i) {
        // Bit 10 is byte 1 shifted right by 5; past the data, zeros bring the register back to
        // state 0.
        const unsigned bit = i < 8 * data.size() ? (data[i / 8] >> (7 - i % 8)) & 1u : 0u;
        // Older bits may pile up above the register, since the mask with each polynomial ignores
        // them.
        state = (state << 1) | bit;
        for (const unsigned p : polys)
            out.push_back(static_cast<uint8_t>(std::popcount(state & p) & 1));
    }
    return out;
}

void conv_decode(ConvCode code, std::span<const uint8_t> soft, std::span<uint8_t> out) {
    if (soft.size() != coded_bits(code, out.size()))
        throw std::invalid_argument("soft symbols do not match the block size");
    // An empty block still has to bring its tail symbols to pass the size check.
    if (out.empty()) return;
    const Decoder d = decoder_of(code);
    const ConvShape s = shape_of(code);
    const int bits = static_cast<int>(8 * out.size());
    std::unique_ptr<void, void (*)(void *)> vp(d.create(bits), d.destroy);
    if (!vp) throw std::bad_alloc();
    d.init(vp.get(), 0);
    // The decoder takes a writable pointer but does not change the symbols.
    std::vector<unsigned char> symbols(soft.begin(), soft.end());
    // The update counts trellis steps, tail included, while create and chainback count data bits:
    // 88 against 80 for 10 bytes.
    d.update(vp.get(), symbols.data(), bits + s.constraint - 1);
    // The final 0 is the end state, which holds because the tail was run through first.
    d.chainback(vp.get(), out.data(), static_cast<unsigned>(bits), 0);
}

}  // namespace chorus
