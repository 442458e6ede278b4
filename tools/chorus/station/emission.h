// What a transmitter puts on the air, measured from its audio: the power
// spectrum averaged over the whole of it, the band that holds all but a
// hundredth of the power (the occupied bandwidth), and how far below the
// signal everything outside its channel stays.
#ifndef CHORUS_TOOLS_EMISSION_H
#define CHORUS_TOOLS_EMISSION_H

#include <cstdint>
#include <span>

namespace chorus {

struct Emission {
    // Half a percent of the power lies below the first, half above the second.
    double occupied_low_hz = 0, occupied_high_hz = 0;
    // The strongest bin outside the channel against the strongest inside,
    // in dB, and where it is.
    double worst_spur_dbc = 0;
    double worst_spur_hz = 0;
    // All the power outside the channel against all inside, in dB.
    double outside_dbc = 0;
};

// Resolution of the spectrum behind the figures, Hz.
inline constexpr double emission_resolution_hz = 4;

// Audio at rate with its channel from low_hz to high_hz. Throws
// std::invalid_argument when the audio is shorter than one analysis window
// or silent, or the channel is not below half the rate.
Emission measure_emission(std::span<const int16_t> audio, unsigned rate, double low_hz,
                          double high_hz);

}  // namespace chorus

#endif
