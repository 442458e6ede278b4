// Iterative decoding of one block coded with the LDPC code: the
// tones' differential coding as the inner code (turbo.h's inner pass), the
// LDPC code's belief propagation as the outer, extrinsic metrics passed
// between them through the block's bit interleaver until the host's check
// of the bytes is satisfied. A differential decision takes the noise of
// two symbols; once the outer code makes each symbol's neighbours sure,
// the symbol is decided against a clean reference.
#ifndef CHORUS_BENCH_LDPCTURBO_H
#define CHORUS_BENCH_LDPCTURBO_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "ldpccode.h"
#include "robust/turbo.h"

namespace chorus::bench {

// As turbo_decode(), the block's sent bits those of ldpc_encode() for
// out.size() bytes, each sent bit j % sent bits in turn through
// BitInterleaver(30 x data symbols). code: of ldpc_layout(out.size())'s
// expansion.
BlockVerdict ldpc_turbo_decode(const TurboBlock &block, LdpcCode &code, const BlockCheck &check,
                               BlockVerdict verdict, std::span<uint8_t> out, int iterations);

}  // namespace chorus::bench

#endif
