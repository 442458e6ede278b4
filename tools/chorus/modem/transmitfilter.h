// The transmit audio made clean for the air. The plug-in's modulator leaves
// copies of its signal outside the band (its resampler's images, 35 to 40 dB
// down), which a transmitter fed with them would radiate beside its
// channel. Its audio, made at the plug-in's preferred rate, passes here a
// linear-phase band-pass filter (Parks-McClellan, liquid-dsp) that keeps
// the signal's band flat and stops everything outside it, and is then
// converted to the sound card's rate by libsamplerate's best sinc converter.
//
// A receiver has nothing to undo: the pass band is flat and the phase
// linear, so the signal comes out as it went in, two thirds of a symbol
// later (8 ms at 2500 bit/s), and the transmission grows by the filter's
// length (16 ms), which holds its ringing at either end.
#ifndef CHORUS_TOOLS_TRANSMITFILTER_H
#define CHORUS_TOOLS_TRANSMITFILTER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "modem/waveform.h"

namespace chorus {

// Where the transmit filter passes and stops, in Hz.
struct TransmitBand {
    double pass_low = 0, pass_high = 0;  // flat between these
    double stop_low = 0, stop_high = 0;  // nothing below and above these
};

// The band of a setting: the pass band of the plug-in's own resamplers
// (every tone with its sidebands), widened on each side by the filter's
// transition.
TransmitBand transmit_band(const ModemSettings &settings);

class TransmitFilter {
public:
    using Out = std::function<void(std::span<const int16_t>)>;

    // Audio of the setting at plugin_rate in, at out_rate out. Throws
    // std::runtime_error when the converter cannot be made.
    TransmitFilter(const ModemSettings &settings, unsigned plugin_rate, unsigned out_rate);
    ~TransmitFilter();
    TransmitFilter(const TransmitFilter &) = delete;
    TransmitFilter &operator=(const TransmitFilter &) = delete;

    // One transmission's audio, in blocks of any size; the clean audio goes
    // to out as it is ready.
    void push(std::span<const int16_t> in, const Out &out);
    // Ends the transmission: the rest of its audio goes to out, for
    // round((N + 2 delay()) x out_rate / plugin_rate) samples in all from N
    // samples in, and the filter is ready for the next one. Returns that
    // count.
    uint64_t end(const Out &out);

    // The filter's delay, in samples at the plugin rate: what the signal
    // comes out later than it went in.
    unsigned delay() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace chorus

#endif
