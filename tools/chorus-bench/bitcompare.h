// Bit error counting between what a transmitter was given and what a
// receiver delivered. The receiver sets its own byte boundaries (at the
// first 1 bit it ever decodes) and starts delivering before the data
// (preamble remnants, an interleaver still filling), so the sent bit stream
// is found in the received one by correlation first.
#pragma once

#include <cstdint>
#include <span>

namespace chorus::bench {

struct BitCount {
    bool found = false;          // the sent stream's start was located
    std::int64_t offset = 0;     // received bit index of the first sent bit
                                 // (negative when the first bits never came)
    std::uint64_t compared = 0;  // sent bits that have a received counterpart
    std::uint64_t errors = 0;    // of those, how many differ
    std::uint64_t missing = 0;   // sent bits never delivered (carrier lost
                                 // early, or the start not found: then all)
};

// Both streams are bytes taken least significant bit first, as the modem
// sends and delivers them. The offset is where a probe of min(512, sent
// bits) sent bits agrees best with the received bits, accepted when at most
// 30 % of them differ (a random match differs in about half, many standard
// deviations more); every sent bit is then compared at that offset. The
// probe starts up to 64 bits into the sent stream, because the very first
// sent bits may never arrive: the receiver drops the first 1 bit it decodes
// as its byte marker, and with nothing decoded before the data (an
// interleaver delivering zeros) that bit belongs to the opening flag.
BitCount compare_bits(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> received);

}  // namespace chorus::bench
