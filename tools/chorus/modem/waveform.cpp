#include "modem/waveform.h"
#include "base/error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace chorus {

using namespace waveform;

namespace {

// The plug-in's conversion: unsigned, automatic base, a minus sign negates
// modulo 2^32, saturating at 2^32 - 1.
uint32_t convert(const std::optional<std::string> &text, uint32_t fallback) {
    if (!text) return fallback;
    const char *s = text->c_str();
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    errno = 0;
    unsigned long long v = std::strtoull(s, nullptr, 0);
    if (*s == '-' || *s == '+') v = 0;  // a second sign: no digits
    if (errno == ERANGE || v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    auto r = static_cast<uint32_t>(v);
    return negative ? static_cast<uint32_t>(0u - r) : r;
}

// depth and fectype are limited as signed numbers: a value that wraps
// negative becomes the lower limit, not the upper one.
bool limited_signed(ModemParams::Item item) {
    return item == ModemParams::depth || item == ModemParams::fectype;
}

unsigned value_of(const ModemParams &p, ModemParams::Item item, bool transmit) {
    const Limits l = limits_of(item, transmit);
    const uint32_t v = convert(p.values[item], l.fallback);
    if (limited_signed(item))
        return static_cast<unsigned>(std::clamp(static_cast<int32_t>(v), static_cast<int32_t>(l.lo),
                                                static_cast<int32_t>(l.hi)));
    return std::clamp<unsigned>(v, l.lo, l.hi);
}

ModemSettings settings_of(const ModemParams &given, bool transmit) {
    const ModemParams p = given.effective();
    ModemSettings s;
    s.robust = p.robust;
    s.bitrate = value_of(p, ModemParams::bitrate, transmit);
    s.depth = static_cast<int>(value_of(p, ModemParams::depth, transmit));
    s.fectype = static_cast<int>(value_of(p, ModemParams::fectype, transmit));
    s.tunelen = value_of(p, ModemParams::tunelen, transmit);
    s.prelen = value_of(p, ModemParams::prelen, transmit);
    return s;
}

}  // namespace

ModemParams ModemParams::block_code(int code) {
    ModemParams p;
    p.values[fectype] = std::to_string(code);
    return p;
}

ModemParams ModemParams::robust_mode(const robust::Rate &rate) {
    ModemParams p;
    p.robust = &rate;
    return p;
}

ModemParams ModemParams::effective() const {
    if (!robust) return *this;
    ModemParams p = *this;
    auto force = [&p](Item item, unsigned want) {
        auto &v = p.values[item];
        if (v && convert(v, want) != want)
            throw Error(std::string("mode ") + p.robust->name + " runs with " + names[item] + " " +
                        std::to_string(want) + ", not " + *v);
        v = std::to_string(want);
    };
    force(bitrate, robust->bitrate);
    force(fectype, 0);
    force(depth, 0);
    return p;
}

Limits limits_of(ModemParams::Item item, bool transmit) {
    switch (item) {
        case ModemParams::bitrate:
            return {1000, 5000, 2500};
        case ModemParams::depth:
            return {0, 16, 8};
        case ModemParams::fectype:
            return {0, 3, 3};
        case ModemParams::tunelen:  // sent, or required before the search
            return transmit ? Limits{0, 64, 32} : Limits{0, 32, 16};
        case ModemParams::prelen:  // sent, or detections needed to lock
            return transmit ? Limits{16, 64, 32} : Limits{8, 32, 16};
        default:
            return {0, 0, 0};
    }
}

ParamStrings::ParamStrings(const ModemParams &p) {
    for (std::size_t i = 0; i < ModemParams::count; ++i)
        ptr[i] = p.values[i] ? p.values[i]->c_str() : nullptr;
}

unsigned ask_preferred_rate(const Plugin &plugin, const ModemParams &params) {
    const ParamStrings strings(params);
    int preferred = 0;
    demodstate *s = plugin.api().demodconfig(&preferred, strings.ptr);
    if (!s) return ModemSettings::receiver(params).preferred_rate();
    plugin.api().demodkill(s);
    return static_cast<unsigned>(preferred);
}

ModemSettings ModemSettings::transmitter(const ModemParams &p) {
    return settings_of(p, true);
}
ModemSettings ModemSettings::receiver(const ModemParams &p) {
    return settings_of(p, false);
}

// Data bits of a 15-bit code word: none, Hamming(15,11), BCH(15,7),
// Reed-Muller(15,5).
unsigned ModemSettings::wordbits() const {
    static constexpr unsigned bits[4] = {15, 11, 7, 5};
    return bits[std::clamp(fectype, 0, 3)];
}

double ModemSettings::internal_rate() const {
    return bitrate * rate_factor;
}

double ModemSettings::symbol_rate() const {
    return internal_rate() / symbol_samples;
}

namespace {
constexpr unsigned reference_symbols = 2, fill_symbols = 16, tail_symbols = 3;
}

unsigned ModemSettings::flush_symbols() const {
    return (static_cast<unsigned>(depth) * waveform::tones + 1) / 2 + 1;
}

// The transmit sequence: tune tones (a phase asked for 0 symbols still
// lasts one), preamble, two reference symbols, the data, the flush that
// pushes every interleaved bit out of the ring (15 x depth words, two per
// symbol, plus one), 16 fill symbols and 3 silent tail symbols.
unsigned ModemSettings::overhead_symbols() const {
    return std::max(tunelen, 1u) + prelen + reference_symbols + flush_symbols() + fill_symbols +
           tail_symbols;
}

// The interleaver starts from zeros: it runs full of data one flush after
// the references.
unsigned ModemSettings::lead_in_symbols() const {
    return prelen + reference_symbols + flush_symbols();
}

unsigned ModemSettings::lead_out_symbols() const {
    return flush_symbols() + fill_symbols + tail_symbols;
}

// The data phase ends with the first symbol whose second code word the
// host could not fill, so it lasts one symbol more than the whole symbols
// the bytes fill (robust mode's coding fills whole symbols); the last tail
// symbol ends the transmission and returns no audio.
uint64_t ModemSettings::transmission_symbols(uint64_t bytes) const {
    const uint64_t whole = robust ? data_symbols(8 * bytes) : 8 * bytes / bits_per_symbol();
    return overhead_symbols() - 1 + whole + 1;
}

uint64_t ModemSettings::data_symbols(uint64_t stream_bits) const {
    if (robust) return robust::transmission_symbols(*robust, (stream_bits + 7) / 8);
    return (stream_bits + bits_per_symbol() - 1) / bits_per_symbol();
}

uint64_t ModemSettings::stream_capacity(uint64_t symbols) const {
    if (robust) return 8 * robust::capacity(*robust, symbols);
    return symbols * bits_per_symbol();
}

double ModemSettings::planned_seconds(uint64_t stream_bits) const {
    const auto symbols = static_cast<double>(overhead_symbols() - 1 + data_symbols(stream_bits));
    return (symbols + waveform::transmit_filter_symbols) / symbol_rate();
}

// Three internal-rate samples per host sample, rounded.
unsigned ModemSettings::preferred_rate() const {
    return static_cast<unsigned>(internal_rate() * 3 + 0.5);
}

double ModemSettings::band_edge_hz() const {
    return band_top_bins * internal_rate() / fft_bins;
}

double ModemSettings::band_bottom_hz() const {
    return band_bottom_bins * internal_rate() / fft_bins;
}

double ModemSettings::tone_hz(unsigned k) const {
    return (first_tone_bin + tone_spacing_bins * k) * internal_rate() / fft_bins;
}

// One hop is 32 internal samples at the host rate; the plug-in wants 16
// samples of room beyond it.
unsigned ModemSettings::hop_buffer(unsigned rate) const {
    return static_cast<unsigned>(symbol_samples * static_cast<double>(rate) / internal_rate() + 16);
}

std::vector<std::string> compatibility_warnings(const ModemSettings &tx, const ModemSettings &rx) {
    std::vector<std::string> out;
    auto say = [&out](std::string s) { out.push_back(std::move(s)); };
    if (tx.bitrate != rx.bitrate || tx.fectype != rx.fectype || tx.depth != rx.depth)
        say("bitrate, fectype and depth must be the same on both sides (sender " +
            std::to_string(tx.bitrate) + "/" + std::to_string(tx.fectype) + "/" +
            std::to_string(tx.depth) + ", receiver " + std::to_string(rx.bitrate) + "/" +
            std::to_string(rx.fectype) + "/" + std::to_string(rx.depth) + ")");
    const unsigned sent_tune = std::max(tx.tunelen, 1u);
    if (rx.tunelen > 0 && rx.tunelen > sent_tune) {
        say("a receive tunelen of " + std::to_string(rx.tunelen) + " never finds the tones of a " +
            std::to_string(sent_tune) + "-symbol tune phase; use --tunelen " +
            std::to_string(sent_tune) + " or less (0 waits for the preamble alone)");
        return out;
    }
    // After the tune tones are found the preamble search gets 56 symbols.
    // Measured on the real plug-in: the tones are found about
    // 2 symbols after the receiver's tunelen has passed, and the reversal
    // smoothing needs about 10 symbols to turn from the steady tune tones to
    // the preamble's reversals before its votes count. A lock that would come
    // within 3 symbols of the time-out is reported too: noise delays votes.
    constexpr unsigned found_after = 2, turn_symbols = 10, margin = 3;
    if (rx.tunelen > 0 && sent_tune >= rx.tunelen + found_after) {
        const unsigned needed = sent_tune - (rx.tunelen + found_after) + turn_symbols + rx.prelen;
        if (needed + margin > preamble_search_symbols)
            say("a receive prelen of " + std::to_string(rx.prelen) + " after a " +
                std::to_string(rx.tunelen) + "-symbol tune requirement cannot reliably lock on a " +
                std::to_string(sent_tune) +
                "-symbol tune phase before the preamble search times out (" +
                std::to_string(preamble_search_symbols) +
                " symbols); "
                "lower the receiver's --prelen, raise its --tunelen or shorten the sender's "
                "tune phase");
    }
    // More detections than preamble symbols: the lock, if it comes, comes in
    // the data, and the first frames are lost.
    if (rx.prelen > tx.prelen)
        say("a receive prelen of " + std::to_string(rx.prelen) + " exceeds the " +
            std::to_string(tx.prelen) +
            " preamble symbols sent: the receiver locks late, in the data, and loses the first "
            "frames; lower the receiver's --prelen or raise the sender's");
    return out;
}

}  // namespace chorus
