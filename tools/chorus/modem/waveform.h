// The host's one model of the plug-in's waveform: every number the host
// needs about it (configuration limits and conversion, code words, symbol
// timing, transmission overhead, band edges) stated here once, each with why.
// Where the plug-in can be asked (the preferred rate) the host asks it; the
// figures here are then predictions that tests hold against the plug-in.
#ifndef CHORUS_TOOLS_WAVEFORM_H
#define CHORUS_TOOLS_WAVEFORM_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modem/plugin.h"
#include "robust/robustframe.h"

namespace chorus {

namespace waveform {

// The factor 16/15 between bit rate and internal sample rate, as the
// single-precision float the plug-in computes with: rates derived from the
// exact fraction differ from the plug-in's in the last digits.
inline constexpr double rate_factor = static_cast<double>(static_cast<float>(16.0 / 15.0));
inline constexpr unsigned symbol_samples = 32;  // internal samples per symbol
inline constexpr unsigned fft_bins = 64;        // analysis grid, bins per internal rate
// Upper edge of the band in bins: the highest data tone (bin 12 + 3 x 14)
// plus half the three-bin tone spacing.
inline constexpr double band_top_bins = 54 + 1.5;
inline constexpr unsigned tones = 15;
// Data tone k sits on bin 12 + 3k; the tune tones are data tones 1, 5, 9
// and 13.
inline constexpr unsigned first_tone_bin = 12;
inline constexpr unsigned tone_spacing_bins = 3;
inline constexpr std::array<unsigned, 4> tune_tones = {1, 5, 9, 13};
// Lower edge of the band: the lowest tone less half the tone spacing.
inline constexpr double band_bottom_bins = first_tone_bin - 1.5;
// The plug-in's resamplers pass 0.1 to 0.9 of the internal rate: every tone
// (bins 12 to 54 of 64) with the sidebands of its symbols.
inline constexpr double pass_low_internal = 0.1;
inline constexpr double pass_high_internal = 0.9;
// The host's transmit filter (transmitfilter.h) is this many symbols long:
// the audio of every transmission grows by it, its ringing at both ends.
inline constexpr double transmit_filter_symbols = 4.0 / 3.0;
// After the tune tones are found the receiver searches 112 frames of half a
// symbol for the preamble, then gives up and resets.
inline constexpr unsigned preamble_search_symbols = 112 / 2;
// Host sample rates the init functions accept.
inline constexpr unsigned min_rate = 1000;
inline constexpr unsigned max_rate = 384000;

// What the plug-in does with one configuration string: its limits and the
// value a null string stands for, per direction.
struct Limits {
    unsigned lo, hi, fallback;
};

}  // namespace waveform

// The plug-in's five configuration strings; an empty optional selects the
// plug-in's default. Index order is the plug-in's.
struct ModemParams {
    enum Item { bitrate = 0, depth, fectype, tunelen, prelen, count };
    static constexpr std::array<const char *, count> names = {"bitrate", "depth", "fectype",
                                                              "tunelen", "prelen"};
    std::array<std::optional<std::string>, count> values;
    // Robust mode: the host codes the data itself (robustframe.h) and the
    // plug-in runs at this rate's bit rate without its block code and
    // interleaver. Null: the plug-in's own coding.
    const robust::Rate *robust = nullptr;

    // The values handed to the plug-in: in robust mode its bit rate, fectype
    // 0 and depth 0. Throws Error when robust mode meets an
    // explicit setting that contradicts it.
    ModemParams effective() const;

    // The plug-in's block code (fectype 0 to 3), everything else at the
    // plug-in's defaults.
    static ModemParams block_code(int code);
    // Robust mode at rate, everything else at the defaults.
    static ModemParams robust_mode(const robust::Rate &rate);
};

// Values after the plug-in's conversion and limits, as the host needs them
// for planning and warnings. The plug-in never refuses a value; the host
// works out what it will do with one (same conversion, same limits).
struct ModemSettings {
    unsigned bitrate = 2500;
    int depth = 8;
    const robust::Rate *robust = nullptr;  // robust mode's rate, or null
    int fectype = 3;
    unsigned tunelen = 0;
    unsigned prelen = 0;

    static ModemSettings transmitter(const ModemParams &p);
    static ModemSettings receiver(const ModemParams &p);
    // Data bits per code word: 15, 11, 7 or 5 for fectype 0..3.
    unsigned wordbits() const;
    // Symbols per second: bitrate x 16/15 / 32.
    double symbol_rate() const;
    // Internal sample rate: bitrate x 16/15, the factor as the plug-in's float.
    double internal_rate() const;
    // Data bits per symbol: two code words.
    unsigned bits_per_symbol() const { return 2 * wordbits(); }
    // Symbols of a transmission that carry no data (tune, preamble,
    // references, flush, fill, tail).
    unsigned overhead_symbols() const;
    // Symbols that push every interleaved bit out of the ring: 15 x depth
    // words, two per symbol, plus one.
    unsigned flush_symbols() const;
    // Symbols from the preamble's start until the interleaver carries only
    // data, and from its last data on to the transmission's end: the parts
    // of a transmission that are alike in every one.
    unsigned lead_in_symbols() const;
    unsigned lead_out_symbols() const;
    // Symbols of a whole transmission of n bytes handed to the transmitter
    // (in robust mode the payload it codes): what modmodulate returns
    // non-zero for, once per symbol.
    uint64_t transmission_symbols(uint64_t bytes) const;
    // Data symbols a transmission's stream of bits takes up to the last
    // one that carries any of them; in robust mode the sync, the header
    // copies and the coded blocks of the stream's bytes.
    uint64_t data_symbols(uint64_t stream_bits) const;
    // The most stream bits that fit in a number of data symbols.
    uint64_t stream_capacity(uint64_t data_symbols) const;
    // Seconds on the air that a transmission of a stream of bits is planned
    // with: from the tune tones to the tail, its data counted as
    // data_symbols() does, and the transmit filter's length. (The plug-in
    // may end the data with one symbol more, which carries none of the
    // stream's bits: transmission_symbols() counts it.)
    double planned_seconds(uint64_t stream_bits) const;
    // What the config functions return as the preferred host rate.
    unsigned preferred_rate() const;
    // The signal's upper edge in Hz: above it the host rate must reach twice.
    double band_edge_hz() const;
    // The signal's lower edge in Hz.
    double band_bottom_hz() const;
    // Nominal frequency of data tone k (0..14) in Hz.
    double tone_hz(unsigned k) const;
    // Samples of one symbol hop at a host rate, and the room modmodulate
    // wants for it.
    unsigned hop_buffer(unsigned rate) const;
};

// Warnings about settings that cannot work together: a receiver that
// cannot lock on the transmitter's tune phase and preamble. Empty when the
// pair works. Text is one sentence per entry, ready to print.
std::vector<std::string> compatibility_warnings(const ModemSettings &tx, const ModemSettings &rx);

// The five strings for the config functions; null selects the default.
struct ParamStrings {
    explicit ParamStrings(const ModemParams &p);
    const char *ptr[ModemParams::count];
};

// The limits of one configuration item in one direction (transmit true for
// the modulator).
waveform::Limits limits_of(ModemParams::Item item, bool transmit);

// The preferred host rate as the plug-in answers it for these settings.
unsigned ask_preferred_rate(const Plugin &plugin, const ModemParams &params);

}  // namespace chorus

#endif
