// demodsetcarrierhold: the host's longer carrier hold (see include/chorus.h).
#include <cmath>

#include "chorus.h"
#include "iface/config.h"
#include "iface/instances.h"
#include "rx/frontend.h"

namespace {

// An hour of symbols at the highest bit rate still fits an int32_t many
// times over; a longer hold would only keep a receiver deaf.
constexpr double maxholdseconds = 3600.0;
// A data symbol is two frame hops of internal samples.
constexpr double symbolsamples = 2 * framehop;

}  // namespace

extern "C" CHORUS_API void demodsetcarrierhold(demodstate *s, double seconds) {
    rxcore &rx = s->rxcore;
    if (!(seconds > 0.0)) {  // NaN too
        rx.holdsymbols = 0;
        return;
    }
    const double symbolrate = fsintof(rx.bitrate) / symbolsamples;
    const double held = std::fmin(seconds, maxholdseconds) * symbolrate;
    rx.holdsymbols = static_cast<int32_t>(std::ceil(held));
}
