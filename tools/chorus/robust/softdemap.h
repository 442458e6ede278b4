// Soft bit metrics from the demodulator's differential phasors.
//
// Each data tone of each symbol carries one dibit: bit t of word 0 and bit
// t of word 1, Gray-coded on the phase step. With the phasor z in the
// convention the interface documents (the previous symbol's conjugate times
// the current one), word 0's bit is 1 where Re z - Im z > 0 and word 1's
// bit is 1 where Re z + Im z > 0. (The plug-in delivers the conjugate; the
// frame decoder tells the two apart on the sync word.)
//
// The length of z grows with the square of the tone's amplitude, so a
// faded tone gives small projections; but noise times noise does too. Each
// projection is therefore turned into a log-likelihood ratio with the
// tone's own mean and spread, measured on the symbols around it: a tone in
// a fade, whose projections are mostly noise, counts for little.
#ifndef CHORUS_TOOLS_SOFTDEMAP_H
#define CHORUS_TOOLS_SOFTDEMAP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace chorus {

inline constexpr int data_tones = 15;
inline constexpr int bits_per_symbol = 2 * data_tones;

struct SymbolPhasors {
    std::array<float, data_tones> re{};
    std::array<float, data_tones> im{};
};

// The two projections of one phasor, each positive for a 1 bit.
inline float word0_projection(float re, float im) {
    return (re - im) * 0.70710678f;
}
inline float word1_projection(float re, float im) {
    return (re + im) * 0.70710678f;
}

// Log-likelihood ratios (positive: a 1 bit) of the 30 bits of every
// symbol, position sym * 30 + word * 15 + tone. A tone's mean and spread
// come from the symbols within window of each one.
std::vector<float> soft_bits(std::span<const SymbolPhasors> symbols, std::size_t window = 12);

// The noise power of each tone value of a reception (the variance of the
// complex noise on the values the phasors are formed from), from its
// phasors without any decision: the median over every tone's stretches of
// 16 symbols, so that neither a faded tone nor a strong one sets it.
double phasor_noise(std::span<const SymbolPhasors> symbols);

// Decoder input 0..255 from a log-likelihood ratio: 128 + scale x llr,
// limited.
uint8_t soft_symbol(float llr, float scale = 16.0f);

}  // namespace chorus

#endif
