// The sense in which a receiver's differential phasors are read.
//
// The plug-in reports each phasor as the previous symbol times the
// conjugate of this one, the opposite of the convention the bits are
// mapped in (softdemap.h); and a receiver that locked a quarter of the
// symbol rate off frequency turns every tone by a quarter turn per symbol,
// which reads as clean phasors all turned by 90 degrees. The frame
// decoder finds the orientation on the sync word and undoes it.
#ifndef CHORUS_TOOLS_ORIENTATION_H
#define CHORUS_TOOLS_ORIENTATION_H

#include <array>
#include <cstdint>

#include "robust/softdemap.h"

namespace chorus {

// Read as the conjugate or not, then turned by quarter turns (multiplied
// by i^quarters).
struct Orientation {
    bool mirrored = false;
    uint8_t quarters = 0;  // 0..3
    bool operator==(const Orientation &) const = default;
};

// Every orientation.
std::array<Orientation, 8> orientations();

void orient(SymbolPhasors &p, Orientation o);

// The phase step, in quarter turns, that a step of q quarter turns of the
// tone values (this symbol's value over the previous one's) reads as in
// orientation o.
unsigned oriented_step(unsigned q, Orientation o);

}  // namespace chorus

#endif
