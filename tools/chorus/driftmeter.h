// Measures how fast the sending sound card's clock runs against ours, from
// the received audio alone.
//
// The transmitter shapes every symbol with the same window, so the power
// of its audio dips at the same place in every symbol: a line at the
// symbol rate in the squared signal. Its phase, compared over three
// seconds, turns by 2 pi x symbol rate x 3 s x the clock offset: unambiguous
// to +-2000 ppm at 2500 bit/s. Averaged over the locked parts of receptions
// this gives the offset to within about 10 ppm from one 10 s transmission
// at 5 dB S/N or more.
#ifndef CHORUS_TOOLS_DRIFTMETER_H
#define CHORUS_TOOLS_DRIFTMETER_H

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace chorus {

class DriftMeter {
public:
    // rate: samples per second of the audio; symbol_rate: the transmitter's
    // nominal symbols per second.
    DriftMeter(unsigned rate, double symbol_rate);

    // Takes in the next samples. counting says whether they belong to a
    // locked reception: only blocks that lie wholly within one are compared.
    void observe(std::span<const int16_t> samples, bool counting);
    // A new reception starts: its symbols have no fixed timing against the
    // last one's, so no block of it is compared with one before it.
    void new_reception();

    // How many ppm our clock runs fast against the sender's (positive: we
    // take more samples per symbol than it sent), once enough locked audio
    // has agreed on one figure.
    std::optional<double> ppm() const;
    // Seconds of locked audio compared so far (with the forgetting applied).
    double compared_seconds() const { return weight_seconds_; }

private:
    void end_block();

    double symbol_rate_;
    double step_;        // phase advance of the symbol line per sample
    double phase_ = 0;   // of the symbol line, at the next sample
    std::size_t block_;  // samples per block: four nominal symbols
    std::size_t lag_;    // blocks between the two sides of a comparison
    double lag_seconds_;
    double decay_;  // per compared block: old comparisons fade over minutes

    // The block being summed.
    std::size_t in_block_ = 0;
    bool block_counts_ = true;
    double power_ = 0;
    std::complex<double> line_{}, carrier_{};

    // The last lag_ blocks' line values, and whether each counted.
    std::vector<std::complex<double>> history_;
    std::vector<bool> history_counts_;
    std::size_t next_ = 0;

    std::complex<double> turn_{};  // sum of line x conj(line lag_ blocks before)
    double magnitude_ = 0;         // sum of the magnitudes of those products
    double weight_seconds_ = 0;
};

}  // namespace chorus

#endif
