// S/N in 3000 Hz, measured from the audio: the signal's power against the
// power of white noise in 3000 Hz, as the channel simulator and the bench
// state it and operators quote it.
//
// The demodulator's own figures are per tone, in the tone's bandwidth, and
// stop at about 24 dB, where the waveform's own distortion outweighs the
// channel's noise. Here the noise is read in the signal's band itself while
// only the four tune tones sound (the tune symbols the receiver needed to
// find them), in the stretches between and beside them, so that neither the
// radio's filter (which narrows the noise outside the band) nor its AGC
// (which raises the noise between transmissions) bends the figure. The
// signal's power is the band's power during the data, less that noise.
#ifndef CHORUS_TOOLS_SNRMETER_H
#define CHORUS_TOOLS_SNRMETER_H

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "modem/modem.h"
#include "modem/waveform.h"

namespace chorus {

// The bandwidth S/N is stated in, Hz.
inline constexpr double snr_bandwidth_hz = 3000;

class SnrMeter {
public:
    // For receivers of these settings on audio at rate. Throws
    // std::invalid_argument for a rate of 0 or no settings.
    SnrMeter(unsigned rate, const std::vector<ModemSettings> &settings);
    ~SnrMeter();
    SnrMeter(const SnrMeter &) = delete;
    SnrMeter &operator=(const SnrMeter &) = delete;

    // The audio the receivers take, in the same order and timing.
    void feed(std::span<const int16_t> samples);

    // At a lock of a receiver of setting s: the noise of the tune phase
    // heard before it (from r's times and offset), kept for measure().
    void locked(const ModemSettings &s, const ReceptionReport &r);
    // At the end of a reception: S/N in 3000 Hz from the noise noted at its
    // lock and the band's power from the lock to the end of its data (its
    // last frame, else a few symbols before the carrier was lost). No
    // figure (no_power) without a tune phase to read the noise in, without
    // a lock, or with too little audio; no_noise on digital silence.
    Snr measure(const ModemSettings &s, const ReceptionReport &r) const;

private:
    struct Grid;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace chorus

#endif
