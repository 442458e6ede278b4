// The channel's noise in a transmission's tune phase. While only the four
// tune tones sound, the rest of the signal's band holds nothing but the
// noise: read there, it is the noise the data meets, whatever the radio's
// filter does outside the band and its AGC does between transmissions.
//
// The receiver finds the tones after the tune symbols it needs; the phase
// goes on before and after them (a sender's tune phase is longer), and is
// followed here, block by block of four symbols, for as long as the tones
// stay steady (in the preamble each tone reverses its phase every symbol).
#ifndef CHORUS_TOOLS_TUNENOISE_H
#define CHORUS_TOOLS_TUNENOISE_H

#include <cstdint>
#include <functional>
#include <optional>

#include "modem/powerspectrum.h"
#include "modem/waveform.h"

namespace chorus {

class TuneNoise {
public:
    // For a receiver of these settings at rate. Throws std::runtime_error
    // when out of memory.
    TuneNoise(const ModemSettings &settings, unsigned rate);

    // Sample i of the audio, for i from kept_from up to (not including)
    // taken.
    using Audio = std::function<int16_t(uint64_t)>;
    // The noise per Hz (one-sided, in squared sample units) of the tune
    // phase whose tones the receiver found at found_at seconds, offset_hz
    // above their nominal frequencies. None without a tune phase or when its
    // audio is no longer kept.
    std::optional<double> measure(const Audio &audio, uint64_t kept_from, uint64_t taken,
                                  double found_at, double offset_hz);

private:
    bool steady_tones(const Audio &audio, uint64_t start, double offset_hz);
    std::optional<double> noise(const Audio &audio, uint64_t from, uint64_t to, double offset_hz);
    bool is_noise_bin(double hz) const;

    ModemSettings settings_;
    unsigned rate_;
    double symbol_;                        // samples per symbol
    std::optional<PowerSpectrum> window_;  // the tune symbols the receiver needs
    std::optional<PowerSpectrum> block_;   // four symbols
};

}  // namespace chorus

#endif
