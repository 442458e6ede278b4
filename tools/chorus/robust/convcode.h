// Convolutional codes with soft-decision Viterbi decoding (libfec).
//
// Blocks are terminated: the encoder appends K-1 zero bits, so the decoder
// starts and ends in state 0. Information bits are taken from bytes most
// significant bit first, the order in which the decoder hands them back.
// Soft symbols are 0..255: 0 a certain 0, 255 a certain 1, 128 nothing
// known (an erasure).
#ifndef CHORUS_TOOLS_CONVCODE_H
#define CHORUS_TOOLS_CONVCODE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace chorus {

enum class ConvCode : uint8_t {
    k9r2,  // K=9, rate 1/2, 256 states
    k9r3,  // K=9, rate 1/3, 256 states
};

struct ConvShape {
    int constraint;     // K
    int coded_per_bit;  // 1/rate
};
ConvShape shape_of(ConvCode code);

// The generator polynomials, one per coded bit of an information bit: bit
// i of a polynomial taps the information bit i steps back.
std::span<const unsigned> generators(ConvCode code);

// Coded bits (0 or 1) of a terminated block carrying info_bytes bytes.
std::size_t coded_bits(ConvCode code, std::size_t info_bytes);

// The coded bits of data, tail included: coded_bits(code, data.size()) values.
std::vector<uint8_t> conv_encode(ConvCode code, std::span<const uint8_t> data);

// Decodes soft (coded_bits(code, out.size()) symbols) into out.
void conv_decode(ConvCode code, std::span<const uint8_t> soft, std::span<uint8_t> out);

}  // namespace chorus

#endif
