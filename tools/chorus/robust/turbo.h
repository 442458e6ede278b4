// Iterative decoding of one robust block: the differential coding of each
// tone as the inner code (diffsiso.h), the convolutional code as the outer
// (convsiso.h), extrinsic metrics passed between them through the block's
// bit interleaver until the host's check of the bytes is satisfied.
//
// The receiver's first pass is libfec's Viterbi decoder on the pair metrics;
// this decoder is its second, for the blocks whose bytes the host finds at
// fault. Each iteration makes every symbol's neighbours surer, so that a
// symbol decided from them is no longer as noisy as two symbols.
#ifndef CHORUS_TOOLS_TURBO_H
#define CHORUS_TOOLS_TURBO_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "robust/convcode.h"
#include "robust/orientation.h"
#include "robust/softdemap.h"
#include "robust/tonedemap.h"

namespace chorus {

// The air symbols a block's data symbols lie among.
struct TurboBlock {
    // Each air symbol's tone values and channel estimate (tone_channel()),
    // from the symbol before the block's first data symbol to its last.
    std::vector<ToneValues> values;
    std::vector<std::array<std::complex<double>, data_tones>> channel;
    // Per air symbol: the block's data symbol it carries, or -1 (the
    // reference, a header copy between the data).
    std::vector<long> data_symbol;
    double noise = 0;  // of each tone value
    Orientation orientation;
};

// How the block's coded bits are sent: n = 30 x data symbols positions,
// filled through BitInterleaver(n) with sent bit j % sent.size() in turn;
// sent[i] is the coded bit (tail included) sent bit i is.
struct TurboCode {
    ConvCode code;
    std::vector<std::size_t> sent;
};

// What the host finds at fault in a block's bytes (the bytes that lie in
// no frame passing its check, say): 0 where it finds them clean.
using BlockCheck = std::function<std::size_t(std::span<const uint8_t> bytes)>;

// Decodes into out (filled with the bytes of fewest faults seen, starting
// from what it holds, whose faults are given); returns the faults left.
std::size_t turbo_decode(const TurboBlock &block, const TurboCode &code, const BlockCheck &check,
                         std::size_t faults, std::span<uint8_t> out, int iterations);

}  // namespace chorus

#endif
