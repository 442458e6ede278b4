/*
 * Measures block error rates and decoding times by simulation, one S/N point after another.
 * code_compare steps through the points, run_point deals each point's blocks out to threads, and
 * trial sends one payload through both codes over one fading draw. Each code's bits are spread by
 * place, turned into noisy tone values by transmit, and after demapping summed back into sent
 * order by gather, which must mirror place exactly. Workers share nothing while they decode: each
 * fills its own Tally, merged under a lock at the end. Seeds depend on the block's index, so the
 * error counts do not depend on the number of threads.
 */
#include "codecompare.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "ldpccode.h"
#include "ldpcturbo.h"
#include "modem/waveform.h"
#include "robust/bitinterleaver.h"
#include "robust/convcode.h"
#include "robust/diffsiso.h"
#include "robust/softdemap.h"
#include "robust/tonedemap.h"
#include "robust/turbo.h"
#include "theory.h"

namespace chorus::bench {

namespace {

using cplx = std::complex<double>;

// The receiver's demapping windows and second-pass iterations
// (robustframe.cpp), and the LDPC decoder's iteration limit.
constexpr std::size_t tone_window = 8;
constexpr int turbo_iterations = 10;
constexpr int ldpc_iterations = 50;
// The LDPC second pass's outer iterations (of 4 belief-propagation
// iterations each, ldpcturbo.cpp): more than the K=9 code's, so that the
// comparison does not stint the LDPC code.
constexpr int ldpc_turbo_iterations = 30;
// Sinusoids summed per fading path: enough for a Gaussian-looking process.
constexpr int fading_sinusoids = 32;
// Phasors read as the frame decoder reads them once it knows the sense:
// a step of q quarter turns of the tone values reads as q.
constexpr Orientation plain{true, 0};
// The heading of the summary table in code_compare spells this out as 10 %, so the two must change
// together.
constexpr double target_errors = 0.1;

// Unscoped so that the names serve directly as array indices; decoders, last, is the count and
// sizes every per-decoder array. The order must match decoder_names.
enum Decoder { viterbi, viterbi_turbo, ldpc, ldpc_turbo, decoders };
constexpr std::array<const char *, decoders> decoder_names = {"K=9 Viterbi", "K=9 + second pass",
                                                              "LDPC BP", "LDPC + second pass"};

// One fading path: a complex Gaussian process of mean power 1/2 with a
// Gaussian Doppler spectrum, as a sum of sinusoids.
struct Path {
    // Frequencies in Hz, phases in radians; at() takes its time in seconds.
    std::array<double, fading_sinusoids> freq{}, phase{};
    cplx at(double t) const {
        cplx g = 0;
        for (int k = 0; k < fading_sinusoids; ++k)
            g += std::polar(1.0, 2 * std::numbers::pi * freq[k] * t + phase[k]);
        // The sum of 32 unit phasors with random phases has mean power 32; dividing by the root of
        // 64 leaves 1/2, so that the two paths together have mean power 1 and fading does not
        // shift the mean S/N.
        return g / std::sqrt(2.0 * fading_sinusoids);
    }
};

// Frozen once drawn: gain is a pure function of symbol and tone, so both codes of a trial meet the
// same fades at the same places.
struct Channel {
    FadingProfile profile;
    double symbol_rate;
    double internal_rate;
    std::array<Path, 2> paths;
    // Gain of tone t at symbol s.
    cplx gain(std::size_t s, std::size_t t) const {
        // No spread means no fading at all: the gain is exactly 1 and the paths and the delay are
        // ignored.
        if (profile.spread_hz == 0) return 1.0;
        const double time = static_cast<double>(s) / symbol_rate;
        // The tone's frequency in Hz. The second path's delay turns the tone by that frequency
        // times the delay, so the tones fade differently: at 2 ms, tones 250 Hz apart see the
        // second path half a turn apart.
        const double f =
            static_cast<double>(waveform::first_tone_bin + waveform::tone_spacing_bins * t) *
            internal_rate / waveform::fft_bins;
        return paths[0].at(time) +
               paths[1].at(time) * std::polar(1.0, -2 * std::numbers::pi * f * profile.delay_s);
    }
};

// Takes its random numbers from the trial's generator, after the payload and before the noise;
// changing the order or number of draws changes every result for a given seed. The profile's
// spread is read as twice the standard deviation of the Doppler spectrum.
Channel draw_channel(const CodeCompareOptions &o, std::mt19937_64 &rng) {
    ModemSettings m;
    m.bitrate = o.bitrate;
    Channel c{fading_profile(o.fading), m.symbol_rate(), m.internal_rate(), {}};
    std::normal_distribution<double> doppler(0.0, c.profile.spread_hz / 2);
    std::uniform_real_distribution<double> phase(0.0, 2 * std::numbers::pi);
    for (Path &p : c.paths)
        for (int k = 0; k < fading_sinusoids; ++k)
            p.freq[k] = doppler(rng), p.phase[k] = phase(rng);
    return c;
}

// The sent bits spread over whole symbols as robust mode spreads them,
// the last symbol's spare positions repeating the first bits.
std::vector<uint8_t> place(std::span<const uint8_t> sent) {
    // Rounded up to whole symbols of 30 bits: 100 sent bits take 120 positions, and the last 20
    // carry bits 0 to 19 a second time.
    const std::size_t n = (sent.size() + bits_per_symbol - 1) / bits_per_symbol * bits_per_symbol;
    const BitInterleaver il(n);
    std::vector<uint8_t> stream(n);
    for (std::size_t j = 0; j < n; ++j) stream[il.position(j)] = sent[j % sent.size()];
    return stream;
}

// Undoes place. The ratios must cover the whole rounded stream, since their number selects the
// interleaver. Copies of one bit have independent noise, so their ratios add: with 100 sent bits
// and 120 positions, sum[5] collects j = 5 and j = 105.
std::vector<float> gather(std::span<const float> llr, std::size_t sent) {
    const BitInterleaver il(llr.size());
    std::vector<float> sum(sent, 0.0f);
    for (std::size_t j = 0; j < llr.size(); ++j) sum[j % sent] += llr[il.position(j)];
    return sum;
}

// The tone values received for a stream: a reference symbol, then one
// symbol per 30 bits, each tone stepping by the quarter turns that carry
// its two bits.
std::vector<ToneValues> transmit(std::span<const uint8_t> stream, const Channel &ch, double noise,
                                 std::mt19937_64 &rng) {
    const std::size_t symbols = stream.size() / bits_per_symbol;
    // Half the noise power goes to each of the real and imaginary parts, so a complex sample has
    // mean noise power noise.
    std::normal_distribution<double> gauss(0.0, std::sqrt(noise / 2));
    std::array<unsigned, data_tones> phase{};
    std::vector<ToneValues> values(symbols + 1);
    for (std::size_t s = 0; s <= symbols; ++s) {
        values[s].present = true;
        for (std::size_t t = 0; t < data_tones; ++t) {
            if (s > 0) {
                // A symbol's 30 bits hold the first bit of every tone, then the second bit of
                // every tone, so a tone's two bits lie data_tones apart.
                const bool b0 = stream[(s - 1) * bits_per_symbol + t] != 0;
                const bool b1 = stream[(s - 1) * bits_per_symbol + data_tones + t] != 0;
                // Inverts the receiver's bit tables by search, so the mapping is written down in
                // one place only. The search ends only because each of the four bit pairs belongs
                // to some step.
                unsigned step = 0;
                while (word0_bit[step] != b0 || word1_bit[step] != b1) ++step;
                // The phase accumulates over the symbols: the data lies in the change from one
                // symbol to the next, which is why symbol 0 must go out first as a reference.
                phase[t] = (phase[t] + step) % 4;
            }
            const cplx sent = std::polar(1.0, std::numbers::pi / 2 * phase[t]);
            values[s].v[t] =
                std::complex<float>(sent * ch.gain(s, t) + cplx(gauss(rng), gauss(rng)));
        }
    }
    return values;
}

// Estimates the noise from the received values, as a receiver must, instead of using the power
// that trial put in. Each phasor is the change of a tone from one symbol to the next, so there is
// one fewer than there are values, and values must not be empty. The floor keeps the result above
// zero.
double noise_of(std::span<const ToneValues> values) {
    std::vector<SymbolPhasors> phasors(values.size() - 1);
    for (std::size_t s = 1; s < values.size(); ++s)
        for (std::size_t t = 0; t < data_tones; ++t) {
            const auto z = std::conj(values[s - 1].v[t]) * values[s].v[t];
            phasors[s - 1].re[t] = z.real();
            phasors[s - 1].im[t] = z.imag();
        }
    return std::max(phasor_noise(phasors), 1e-30);
}

// Packs the received values for the second pass. Takes them by value because the block keeps them;
// they are moved in last, after tone_channel has read them for every tone.
TurboBlock turbo_block(std::vector<ToneValues> values, double noise) {
    TurboBlock tb;
    tb.noise = noise;
    tb.orientation = plain;
    tb.data_symbol.resize(values.size());
    // The reference symbol carries no data and gets -1; received symbol 1 is data symbol 0, and so
    // on.
    for (std::size_t s = 0; s < values.size(); ++s) tb.data_symbol[s] = static_cast<long>(s) - 1;
    tb.channel.resize(values.size());
    for (std::size_t t = 0; t < data_tones; ++t) {
        auto h = tone_channel(values, t, tone_window, noise);
        unwrap_quarter_turns(h);
        for (std::size_t s = 0; s < h.size(); ++s) tb.channel[s][t] = h[s];
    }
    tb.values = std::move(values);
    return tb;
}

// Times are cumulative: a second pass's seconds include its first pass, and its errors count only
// the blocks still wrong after both.
struct Tally {
    std::array<std::size_t, decoders> errors{};
    std::array<double, decoders> seconds{};
    std::size_t blocks = 0;
};

// One block through each code; the same channel draw for both.
void trial(const CodeCompareOptions &o, double snr_db, std::uint64_t seed, LdpcCode &code,
           Tally &tally) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> payload(o.bytes);
    for (auto &b : payload) b = static_cast<uint8_t>(rng());
    const Channel ch = draw_channel(o, rng);
    // Each tone value carries 2 bits of energy Eb, the noise N0.
    const double ebn0 = std::pow(10.0, ebn0_db(snr_db, o.bitrate) / 10);
    const double noise = 1.0 / (2 * ebn0);
    using clock = std::chrono::steady_clock;
    // Wall-clock time since a, so running more threads than there are processors inflates the
    // figures.
    const auto seconds = [](clock::time_point a) {
        return std::chrono::duration<double>(clock::now() - a).count();
    };
    std::vector<uint8_t> out(o.bytes);
    // The host's check: here the bytes sent.
    const auto check = [&](std::span<const uint8_t> bytes) {
        // The verdict is all or nothing: one wrong byte makes the whole block faulty. The second
        // passes can therefore not learn which part of the block is right.
        const bool good = std::equal(bytes.begin(), bytes.end(), payload.begin());
        return BlockVerdict{good ? bytes.size() : 0, good ? 0 : bytes.size()};
    };
    {
        const auto sent = conv_encode(ConvCode::k9r2, payload);
        const auto values = transmit(place(sent), ch, noise, rng);
        // The clock starts after encoding and the channel, so only the receiver's work is timed,
        // with noise estimate and demapping included.
        const auto start = clock::now();
        const double n0 = noise_of(values);
        const auto llr = tone_soft_bits(values, 1, values.size() - 1, plain, tone_window, n0);
        const auto sum = gather(llr, sent.size());
        std::vector<uint8_t> soft(sum.size());
        for (std::size_t i = 0; i < sum.size(); ++i) soft[i] = soft_symbol(sum[i]);
        conv_decode(ConvCode::k9r2, soft, out);
        tally.seconds[viterbi] += seconds(start);
        const bool wrong = out != payload;
        tally.errors[viterbi] += wrong;
        if (wrong) {
            // The identity: place was given the coded bits in the encoder's own order, so no
            // further permutation lies between code and interleaver.
            std::vector<std::size_t> order(sent.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            const BlockVerdict v = turbo_decode(turbo_block(values, n0), {ConvCode::k9r2, order},
                                                check, check(out), out, turbo_iterations);
            tally.errors[viterbi_turbo] += v.faulty > 0;
        }
        // Outside the condition on purpose: blocks the first pass got right add their first-pass
        // time, which makes the mean that of a receiver running the second pass only when needed.
        tally.seconds[viterbi_turbo] += seconds(start);
    }
    {
        const auto sent = ldpc_encode(payload);
        // The generator runs on from the first code, so the noise samples differ between the codes
        // while the fading is the same.
        const auto values = transmit(place(sent), ch, noise, rng);
        const auto start = clock::now();
        const double n0 = noise_of(values);
        const auto llr = tone_soft_bits(values, 1, values.size() - 1, plain, tone_window, n0);
        const std::size_t good = ldpc_decode(code, gather(llr, sent.size()), out, ldpc_iterations);
        tally.seconds[ldpc] += seconds(start);
        // Stricter than the Viterbi test: a word that ldpc_decode does not count as good makes the
        // block wrong even if the bytes match.
        const bool wrong = good < ldpc_layout(o.bytes).words || out != payload;
        tally.errors[ldpc] += wrong;
        if (wrong) {
            const BlockVerdict v = ldpc_turbo_decode(turbo_block(values, n0), code, check,
                                                     check(out), out, ldpc_turbo_iterations);
            tally.errors[ldpc_turbo] += v.faulty > 0;
        }
        tally.seconds[ldpc_turbo] += seconds(start);
    }
    ++tally.blocks;
}

Tally run_point(const CodeCompareOptions &o, double snr_db, std::size_t point) {
    Tally total;
    std::mutex lock;
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < o.threads; ++w)
        workers.emplace_back([&, w] {
            // One per worker, since decoding is not const and the decoder object is reused from
            // block to block; building it here also keeps its cost out of the timings.
            LdpcCode code(ldpc_layout(o.bytes).z);
            Tally mine;
            // Worker w takes blocks w, w + threads and so on: with 3 threads, worker 1 takes 1, 4,
            // 7. There must be at least one thread, or no block is counted and the rates become
            // 0/0.
            for (std::size_t b = w; b < o.blocks; b += o.threads)
                trial(o, snr_db, o.seed * 1000003 + point * 100003 + b, code, mine);
            const std::scoped_lock hold(lock);
            for (int d = 0; d < decoders; ++d) {
                total.errors[d] += mine.errors[d];
                total.seconds[d] += mine.seconds[d];
            }
            total.blocks += mine.blocks;
        });
    for (auto &w : workers) w.join();
    return total;
}

// The S/N at which the block error rate falls through target_errors,
// interpolated in the logarithm of the rate; NaN outside the points.
double snr_at_target(const std::vector<double> &snr, const std::vector<double> &rate) {
    for (std::size_t i = 1; i < snr.size(); ++i)
        if (rate[i - 1] >= target_errors && rate[i] < target_errors) {
            // The clamp keeps the logarithm finite when no block failed. From 0.2 at 0 dB to 0.05
            // at 0.5 dB, f is 0.693 / 1.386 = 0.5 and the result 0.25 dB.
            const double a = std::log(std::max(rate[i - 1], 1e-6));
            const double b = std::log(std::max(rate[i], 1e-6));
            const double f = (a - std::log(target_errors)) / (a - b);
            return snr[i - 1] + f * (snr[i] - snr[i - 1]);
        }
    return std::nan("");
}

}  // namespace

std::string code_compare(const CodeCompareOptions &o) {
    std::vector<double> snr;
    std::array<std::vector<double>, decoders> rate;
    std::array<double, decoders> seconds{};
    std::size_t blocks = 0;
    std::string table = "| S/N dB |";
    for (const char *n : decoder_names) table += std::string(" ") + n + " |";
    table += "\n|---|---|---|---|---|\n";
    std::size_t point = 0;
    // The small margin keeps the last point in despite rounding in the repeated addition: -3 to 2
    // by 0.5 gives 11 points. The step must be positive for the loop to end.
    for (double s = o.snr_from; s <= o.snr_to + 1e-9; s += o.snr_step, ++point) {
        const Tally t = run_point(o, s, point);
        snr.push_back(s);
        char row[160];
        std::snprintf(row, sizeof row, "| %.1f |", s);
        table += row;
        for (int d = 0; d < decoders; ++d) {
            rate[d].push_back(static_cast<double>(t.errors[d]) / static_cast<double>(t.blocks));
            seconds[d] += t.seconds[d];
            std::snprintf(row, sizeof row, " %.3f |", rate[d].back());
            table += row;
        }
        table += "\n";
        blocks += t.blocks;
        // Progress on stderr: the search starts before the row's closing bar and newline, so it
        // finds the bar that opens the last cell, and only the LDPC second pass's rate is printed.
        std::fprintf(stderr, "%s", table.substr(table.rfind('|', table.size() - 3)).c_str());
    }
    const LdpcLayout l = ldpc_layout(o.bytes);
    char line[400];
    std::snprintf(line, sizeof line,
                  "\n%zu-byte blocks, %s, %zu blocks per point; sent bits: K=9 %zu, LDPC %zu "
                  "(%zu word%s, z %zu)\n\n| decoder | S/N at 10 %% block errors | ms per block |\n"
                  "|---|---|---|\n",
                  o.bytes, fading_name(o.fading), o.blocks, coded_bits(ConvCode::k9r2, o.bytes),
                  l.sent_bits(), l.words, l.words == 1 ? "" : "s", l.z);
    table += line;
    for (int d = 0; d < decoders; ++d) {
        // Seconds and blocks are both summed over all S/N points, so the time is a mean over the
        // whole sweep and depends on the range chosen. An S/N that was not bracketed prints as
        // nan.
        std::snprintf(line, sizeof line, "| %s | %.2f | %.3f |\n", decoder_names[d],
                      snr_at_target(snr, rate[d]), 1e3 * seconds[d] / static_cast<double>(blocks));
        table += line;
    }
    return table;
}

}  // namespace chorus::bench
