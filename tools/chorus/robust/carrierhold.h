// How long a robust receiver holds the carrier once a transmission's
// header has told its length.
//
// At the lowest S/N the slow rates still decode, most symbols look bad to
// the plug-in's carrier detector: a hold of a few seconds runs out within
// a long transmission and the rest of it is lost, though the decoder
// could use it. Once the header is read the receiver knows where the
// transmission ends, and holds the carrier up to there.
//
// The plug-in fills its count of bad symbols from the hold only at the
// lock; a longer hold asked for later raises only the limit good symbols
// earn back to. At 0 dB most symbols count as bad, so a hold of seconds
// taken at the lock was spent by the time the header was read, and the
// carrier lost soon after whatever the header announced. The lock
// therefore takes the longest hold, and the receiver cuts it down: to the
// rest of the transmission once the header is read, to nothing once the
// sync search gives up (after 218 symbols: 2.6 s at the fast rates, 6.5 s
// at the slow ones, which a false lock on noise keeps the receiver deaf).
#ifndef CHORUS_TOOLS_CARRIERHOLD_H
#define CHORUS_TOOLS_CARRIERHOLD_H

#include <algorithm>
#include <cstdint>

#include "robust/robustframe.h"

namespace chorus::robust {

// The longest hold asked for: the plug-in takes no more.
inline constexpr double max_carrier_hold_seconds = 3600;
// The hold asked for at the lock, before the header is read.
inline constexpr double lock_carrier_hold_seconds = max_carrier_hold_seconds;

// Seconds from data symbol index (numbered from the lock) to the end of
// the synced decoder's transmission, with carrier_hold_seconds to spare.
inline double hold_for_rest(const Decoder &decoder, uint32_t index, double symbol_rate) {
    const auto total =
        static_cast<double>(transmission_symbols(*decoder.rate(), decoder.payload_bytes()));
    const double rest =
        static_cast<double>(decoder.sync_offset()) + total - static_cast<double>(index) - 1;
    return std::clamp(std::max(rest, 0.0) / symbol_rate + carrier_hold_seconds, 0.0,
                      max_carrier_hold_seconds);
}

}  // namespace chorus::robust

#endif
