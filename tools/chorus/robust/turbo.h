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

// What the host finds in a block's bytes.
struct BlockVerdict {
    std::size_t confirmed = 0;  // bytes it found good (frames passing their check)
    std::size_t faulty = 0;     // bytes it found at fault: 0 where it finds none
    // More confirmed, or as many and fewer at fault: garbage that happens to
    // look tidy never wins over bytes that were confirmed.
    bool better_than(const BlockVerdict &o) const {
        return confirmed > o.confirmed || (confirmed == o.confirmed && faulty < o.faulty);
    }
};
// Inner decoding of every tone of a block: the extrinsic metric of every
// position (data symbol x 30 + word x 15 + tone) from the a-priori ones;
// with reestimate, each tone's channel is then estimated again from the
// symbols the decoder expects. For any outer code.
std::vector<float> inner_pass(TurboBlock &block, std::span<const float> prior, bool reestimate);

using BlockCheck = std::function<BlockVerdict(std::span<const uint8_t> bytes)>;

// Decodes into out, which holds the first pass's bytes with the host's
// verdict on them, until the host finds no fault or after iterations;
// out is left with the best bytes seen. Returns their verdict.
BlockVerdict turbo_decode(const TurboBlock &block, const TurboCode &code, const BlockCheck &check,
                          BlockVerdict verdict, std::span<uint8_t> out, int iterations);

}  // namespace chorus

#endif
