#include "robust/orientation.h"

#include <cstddef>
#include <tuple>
#include <utility>

namespace chorus {

std::array<Orientation, 8> orientations() {
    std::array<Orientation, 8> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = {i % 2 == 1, static_cast<uint8_t>(i / 2)};
    return all;
}

void orient(SymbolPhasors &p, Orientation o) {
    for (std::size_t t = 0; t < data_tones; ++t) {
        float re = p.re[t], im = o.mirrored ? -p.im[t] : p.im[t];
        for (unsigned q = 0; q < o.quarters % 4u; ++q) std::tie(re, im) = std::pair(-im, re);
        p.re[t] = re;
        p.im[t] = im;
    }
}

// The plug-in's phasor of a step of q quarter turns points at -q quarter
// turns; orient() conjugates it where mirrored and turns it on.
unsigned oriented_step(unsigned q, Orientation o) {
    return ((o.mirrored ? q : 4u - q % 4u) + o.quarters) % 4u;
}

}  // namespace chorus
