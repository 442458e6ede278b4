// Measures how fast the sending sound card's clock runs against ours, from
// the received audio alone.
//
// The transmitter shapes every symbol with the same window, so the power
// of its audio dips at the same place in every symbol: a line at the
// symbol rate in the squared signal. Its phase, compared over three
// seconds, turns by 2 pi x symbol rate x 3 s x the clock offset: unambiguous
// to +-2000 ppm at 2500 bit/s.
//
// The line is not clean. The tones beat with each other in the squared
// signal, and where those beats fall on the line their phase is the data's:
// random data moves the line's phase by about 0.2 rad from block to block,
// patterned data (text, runs of one byte) holds it off by up to 0.4 rad for
// a second at a time, and what every transmission begins and ends with (the
// interleaver filling from zeros and draining into them, the same flags and
// headers) holds it off alike in every one. The transmitted symbol rate
// itself is nominal to within 0.5 ppm. Measured on a clean channel at
// 2500 bit/s, one 12 s transmission of random data gives the offset to
// about 5 ppm (standard deviation over payloads); a 3000-byte text file
// (six transmissions) to about 8 ppm; two-path fading at 15 dB only to 40 to
// 80 ppm after the same file, as the symbol timing wanders between the
// paths' delays. So the meter says how well it knows its figure, from the
// spread of its comparisons (allowing for neighbours that err alike, and
// for each block being compared both forward and back), and gives a figure
// only once that is good enough to act on. At 1000 bit/s a 10 s
// transmission leaves nothing to compare three seconds apart.
#ifndef CHORUS_TOOLS_DRIFTMETER_H
#define CHORUS_TOOLS_DRIFTMETER_H

#include <complex>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace chorus {

class DriftMeter {
public:
    // The figure and its standard uncertainty, both in ppm.
    struct Estimate {
        double ppm = 0;
        double uncertainty = 0;
    };

    // Which parts of a reception are compared, and how far apart.
    struct Options {
        // The first skip_first and the last skip_last symbols of every
        // reception are left out: what every transmission begins and ends
        // with (the interleaver filling from and draining into zeros, the
        // same flags and headers) holds the line off in the same way each
        // time, and comparing the one with the other reads as an offset.
        unsigned skip_first = 0;
        unsigned skip_last = 0;
        // Longer comparisons turn the line further per ppm, so the data's
        // self-noise weighs less; three seconds leave about four to compare
        // in a 10 s transmission at 2500 bit/s, none at 1000 bit/s.
        double compare_seconds = 3.0;
    };

    // rate: samples per second of the audio; symbol_rate: the transmitter's
    // nominal symbols per second.
    DriftMeter(unsigned rate, double symbol_rate, Options setup);
    DriftMeter(unsigned rate, double symbol_rate) : DriftMeter(rate, symbol_rate, Options{}) {}

    // Takes in the next samples. counting says whether they belong to a
    // locked reception: only blocks that lie wholly within one are compared.
    void observe(std::span<const int16_t> samples, bool counting);
    // A new reception starts: its symbols have no fixed timing against the
    // last one's, so no block of it is compared with one before it.
    void new_reception();

    // How many ppm our clock runs fast against the sender's (positive: we
    // take more samples per symbol than it sent), once it is known to within
    // max_uncertainty_ppm or to a quarter of itself.
    std::optional<double> ppm() const;
    // The figure as it stands, with its uncertainty, once there are enough
    // comparisons to say how far apart they lie; it may be too uncertain to
    // act on (ppm() then gives nothing).
    std::optional<Estimate> estimate() const;
    // Seconds of locked audio compared so far (with the forgetting applied).
    double compared_seconds() const { return weight_seconds_; }

    // A figure is given once its standard uncertainty is at most this: a
    // correction off by twice as much costs nothing measurable.
    static constexpr double max_uncertainty_ppm = 10;

private:
    void end_block();
    // Adds samples of the block being summed (none past its end).
    void accumulate(std::span<const int16_t> samples);
    void end_reception();
    void compare(std::complex<double> product, uint64_t later);
    void settle(double coefficient);
    double ppm_of(double phase) const;

    double symbol_rate_;
    double step_;       // phase advance of the symbol line per sample
    double phase_ = 0;  // of the symbol line, at the next sample
    // exp(-i phase_), turned by sample_turn_ each sample and set from phase_
    // again at each block: one sine and cosine per block, not per sample.
    std::complex<double> oscillator_{1, 0};
    std::complex<double> sample_turn_;
    std::size_t block_;  // samples per block: four nominal symbols
    std::size_t lag_;    // blocks between the two sides of a comparison
    double lag_seconds_;
    double decay_;       // per compared block: old comparisons fade over minutes
    std::size_t reach_;  // blocks over which the self-noise's correlation is taken

    // The block being summed.
    std::size_t in_block_ = 0;
    bool block_counts_ = true;
    double power_ = 0;
    std::complex<double> line_{}, carrier_{};

    std::size_t skip_first_;            // blocks
    std::size_t skip_last_;             // blocks
    std::size_t reception_blocks_ = 0;  // blocks of this reception so far
    uint64_t serial_ = 0;               // counted blocks, numbered
    // Comparisons of the reception's last skip_last_ blocks (with the number
    // of their later block), made once later blocks show that these were
    // not its end.
    std::deque<std::pair<std::complex<double>, uint64_t>> waiting_;

    // The last lag_ blocks' line values, and whether each counted.
    std::vector<std::complex<double>> history_;
    std::vector<bool> history_counts_;
    std::size_t next_ = 0;

    std::complex<double> turn_{};  // sum of line x conj(line lag_ blocks before)
    double magnitude_ = 0;         // sum of the magnitudes of those products
    double weight_seconds_ = 0;

    // For the uncertainty. Each block's phase error enters the figure with
    // the weight of the comparison that ends at it less that of the one
    // that starts from it: those within a reception cancel, those at its
    // ends stay. Sum of the squares of these coefficients, and the weights
    // of the last lag_ comparisons made, by the number of their later block:
    double coefficients_ = 0;
    std::deque<std::pair<uint64_t, double>> ended_;
    // The comparisons' phases against the figure: weighted sum of squares,
    // and of products with those of the reach_ before them in the reception.
    double spread_ = 0;
    double neighbours_ = 0;
    std::deque<double> recent_;  // deviations of the reception's last comparisons
};

}  // namespace chorus

#endif
