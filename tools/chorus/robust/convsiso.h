// Soft-in soft-out decoding of robust mode's convolutional codes: the
// max-log MAP (forward-backward) algorithm on the code's trellis, for the
// iterative decoder (turbo.h), which needs what libfec's Viterbi decoders
// do not give: a reliability for every coded bit.
//
// Blocks are terminated as conv_encode() makes them (start and end in
// state 0). Log-likelihood ratios are positive for a 1 bit.
#ifndef CHORUS_TOOLS_CONVSISO_H
#define CHORUS_TOOLS_CONVSISO_H

#include <cstddef>
#include <span>
#include <vector>

#include "robust/convcode.h"

namespace chorus {

struct ConvSoftOutput {
    // Per coded bit (tail included): what the code says of it beyond its
    // own input metric.
    std::vector<float> coded_extrinsic;
    // Per information bit (tail excluded): the a-posteriori ratio.
    std::vector<float> info;
};

// coded: coded_bits(code, info_bytes) input metrics.
ConvSoftOutput conv_siso(ConvCode code, std::span<const float> coded);

}  // namespace chorus

#endif
