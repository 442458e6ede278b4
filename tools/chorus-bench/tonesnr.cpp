#include "tonesnr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>

#include "audio/channel.h"
#include "modem/modem.h"
#include "robust/robustframe.h"
#include "robust/softdemap.h"
#include "robust/tonedemap.h"
#include "theory.h"

namespace chorus::bench {

namespace {

using cplx = std::complex<double>;

constexpr float tx_level = 0.5f;  // as the sweep sends (trial.cpp)
constexpr double lead_seconds = 0.3, tail_seconds = 0.4;
constexpr std::size_t rx_block = 64;
// The channel of a symbol is the mean of 2 window neighbours, the symbol
// itself and those within guard of it left out: the analysis windows of
// neighbouring symbols overlap, so their noise is not independent, and
// noise shared with the symbol must not be counted as channel. The error
// then has 1 + 1 / (2 window) times the noise power.
constexpr std::size_t window = 8, guard = 1, reach = window + guard;
constexpr std::size_t lags = 2;  // noise correlation measured at lags 1 and 2
constexpr double estimate_excess = 1.0 + 1.0 / (2.0 * window);
// Symbols left out at each end of a reception: the preamble's last ones
// and the closing silence's first ones are not data.
constexpr std::size_t edge_symbols = 16;
// A clean symbol below this share of the median power is past the end.
constexpr double silent_share = 0.1;
constexpr unsigned quarters = 4;
constexpr int max_shift = 4;
constexpr double hold_seconds = 60.0;
// The receiver's demapping window (robustframe.cpp), and phasors read as
// the frame decoder reads them once it knows the sense.
constexpr std::size_t demap_window = 8;
constexpr Orientation plain{true, 0};
// Simulated tones this much below the promised Es/N0, to find the
// Es/N0 at which simulated tones give the real bit error rate.
constexpr std::array<double, 6> below_db = {0, 0.25, 0.5, 0.75, 1.0, 1.5};

// The tone values of the first reception of the audio, as the plug-in
// reports them, the carrier held so that the whole sending is read.
class ToneCatcher {
public:
    ToneCatcher(const Plugin &plugin, const robust::Rate &rate) : api_(plugin.api()) {
        const std::string bitrate = std::to_string(rate.bitrate);
        const std::string votes = std::to_string(robust::lock_votes);
        const char *params[5] = {bitrate.c_str(), "0", "0", nullptr, votes.c_str()};
        int preferred = 0;
        state_ = api_.demodconfig(&preferred, params);
        if (state_ == nullptr || !api_.demodsetreporter || !api_.demodsetcarrierhold)
            throw std::runtime_error("the plug-in reports no tone values");
        api_.demodsetcallbacks(state_, &ToneCatcher::rxstate, &ToneCatcher::rxwrite, this);
        api_.demodsetreporter(state_, &ToneCatcher::report, CHORUS_REPORT_BIT(CHORUS_REPORT_TONES),
                              this);
        int configured = 0;
        api_.demodinit(state_, 8000, &configured);
    }
    ~ToneCatcher() { api_.demodkill(state_); }
    ToneCatcher(const ToneCatcher &) = delete;
    ToneCatcher &operator=(const ToneCatcher &) = delete;

    void feed(std::span<const std::int16_t> pcm) {
        for (std::size_t i = 0; i < pcm.size(); i += rx_block)
            api_.demoddemodulate(state_, pcm.data() + i,
                                 static_cast<int>(std::min(rx_block, pcm.size() - i)));
    }
    std::vector<ToneValues> take() { return std::move(values_); }

private:
    static int rxstate(void *user, int state) {
        auto *self = static_cast<ToneCatcher *>(user);
        if (state == 0)
            self->done_ = self->done_ || !self->values_.empty();
        else if (++self->rises_ == 2)
            self->api_.demodsetcarrierhold(self->state_, hold_seconds);
        return 0;
    }
    static int rxwrite(void *, const unsigned char *, int) { return 0; }
    static void report(void *user, const chorus_report *r) {
        auto *self = static_cast<ToneCatcher *>(user);
        if (self->done_ || r->kind != CHORUS_REPORT_TONES || r->u.tones.reference) return;
        ToneValues v;
        v.present = true;
        for (std::size_t t = 0; t < data_tones; ++t) v.v[t] = {r->u.tones.re[t], r->u.tones.im[t]};
        if (self->values_.size() <= r->u.tones.index) self->values_.resize(r->u.tones.index + 1);
        self->values_[r->u.tones.index] = v;
    }

    const PluginApi &api_;
    demodstate *state_ = nullptr;
    int rises_ = 0;
    bool done_ = false;
    std::vector<ToneValues> values_;
};

// Quarter turns from symbol s - 1 to symbol s of a tone.
int step(const ToneValues &prev, const ToneValues &cur, std::size_t t) {
    const cplx z = cplx(cur.v[t]) * std::conj(cplx(prev.v[t]));
    const long q = std::lround(std::arg(z) / (std::numbers::pi / 2));
    return static_cast<int>((q % 4 + 4) % 4);
}

// Per tone: the power of its channel and of the noise on its values.
struct Measure {
    std::array<double, data_tones> signal{}, noise{};
    std::array<double, quarters> noise_by_time{};
    double noise_estimate = 0;  // phasor_noise(), as the receiver uses it
    // Correlation of a tone's noise with its noise lag + 1 symbols later.
    std::array<cplx, lags> correlation{};
    // Noise across the tone's phase over noise along it: 1 for white noise.
    double across_along = 0;
    // Variance of the phase error common to all tones in a symbol, over
    // what independent errors on each tone would leave of it: 1 when the
    // tones' phases do not move together.
    double common_phase = 0;
    // Power of what the values sent on the neighbouring symbols and tones
    // leave in the error, over the noise: the interference a timing error
    // would cause.
    double echo = 0;
    // Mean turn of the tones from symbol to symbol, data taken out,
    // radians: what is left of a frequency offset.
    double drift = 0;
    // The receiver's own soft bits (tone_soft_bits()) against the data.
    std::size_t bit_errors = 0, bits = 0;
    std::size_t symbols = 0;
    bool valid() const { return symbols > 0; }
};

// The values of symbols [first, last) with the data known: steps[s][t]
// quarter turns from symbol s - 1 to s.
Measure measure(std::span<const ToneValues> v, std::span<const std::array<int, data_tones>> steps,
                std::size_t first, std::size_t last) {
    Measure m;
    if (last <= first + 2 * reach + 1) return m;
    const std::size_t n = last - first;
    std::array<std::size_t, quarters> per_quarter{};
    std::array<cplx, lags> covariance{};
    double variance = 0, across = 0, along = 0;
    cplx turn = 0;
    std::vector<double> phase_sum(n), phase_square(n);
    std::vector<std::vector<cplx>> expected(data_tones, std::vector<cplx>(n)),
        errors(data_tones, std::vector<cplx>(n));
    for (std::size_t t = 0; t < data_tones; ++t) {
        std::vector<cplx> u(n), rotation(n), error(n);
        int turns = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) turns = (turns + steps[first + i][t]) % 4;
            rotation[i] = std::polar(1.0, std::numbers::pi / 2 * turns);
            u[i] = cplx(v[first + i].v[t]) * std::conj(rotation[i]);
        }
        for (std::size_t i = reach; i + reach < n; ++i) {
            cplx h = 0;
            for (std::size_t j = i - reach; j <= i + reach; ++j)
                if (j + guard < i || j > i + guard) h += u[j];
            h /= 2.0 * window;
            error[i] = (u[i] - h) * rotation[i];
            const cplx relative = (u[i] - h) / h;
            across += relative.imag() * relative.imag();
            along += relative.real() * relative.real();
            phase_sum[i] += relative.imag();
            phase_square[i] += relative.imag() * relative.imag();
            const double e = std::norm(u[i] - h) / estimate_excess;
            m.signal[t] += std::norm(h) - e / (2.0 * window);
            m.noise[t] += e;
            const std::size_t q = (i - reach) * quarters / (n - 2 * reach);
            m.noise_by_time[q] += e;
            if (t == 0) ++per_quarter[q];
        }
        for (std::size_t i = 1; i < n; ++i) turn += u[i] * std::conj(u[i - 1]);
        for (std::size_t i = reach; i + reach < n; ++i) {
            cplx h = 0;
            for (std::size_t j = i - reach; j <= i + reach; ++j)
                if (j + guard < i || j > i + guard) h += u[j];
            expected[t][i] = h / (2.0 * window) * rotation[i];
            errors[t][i] = error[i];
        }
        for (std::size_t i = reach; i + reach + lags < n; ++i) {
            variance += std::norm(error[i]);
            for (std::size_t l = 0; l < lags; ++l)
                covariance[l] += error[i + l + 1] * std::conj(error[i]);
        }
    }
    for (std::size_t l = 0; l < lags; ++l) m.correlation[l] = covariance[l] / variance;
    m.across_along = across / along;
    m.drift = std::arg(turn);
    // Each tone's error regressed on the values sent on its neighbours in
    // time and frequency: the interference a timing error leaves, less what
    // the noise alone gives such a regression.
    const std::size_t inner = n - 2 * reach - 2;
    double echo = 0, noise = 0;
    for (std::size_t t = 0; t < data_tones; ++t) {
        double tone_noise = 0;
        for (std::size_t i = reach + 1; i + reach + 1 < n; ++i)
            tone_noise += std::norm(errors[t][i]);
        tone_noise /= static_cast<double>(inner);
        noise += tone_noise;
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b) {
                const long tb = static_cast<long>(t) + b;
                if ((a == 0 && b == 0) || tb < 0 || tb >= static_cast<long>(data_tones)) continue;
                cplx num = 0;
                double den = 0;
                for (std::size_t i = reach + 1; i + reach + 1 < n; ++i) {
                    const cplx x = expected[static_cast<std::size_t>(tb)]
                                           [static_cast<std::size_t>(static_cast<long>(i) + a)];
                    num += errors[t][i] * std::conj(x);
                    den += std::norm(x);
                }
                echo += std::norm(num) / den / static_cast<double>(inner) -
                        tone_noise / static_cast<double>(inner);
            }
    }
    m.echo = echo / noise;
    double common = 0, separate = 0;
    for (std::size_t i = reach; i + reach < n; ++i) {
        common += phase_sum[i] * phase_sum[i] / data_tones;
        separate += phase_square[i];
    }
    m.common_phase = data_tones * common / separate;
    m.symbols = n - 2 * reach;
    for (std::size_t t = 0; t < data_tones; ++t) {
        m.signal[t] /= static_cast<double>(m.symbols);
        m.noise[t] /= static_cast<double>(m.symbols);
    }
    for (unsigned q = 0; q < quarters; ++q)
        m.noise_by_time[q] /= static_cast<double>(per_quarter[q] * data_tones);
    std::vector<SymbolPhasors> phasors(n - 1);
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t t = 0; t < data_tones; ++t) {
            const auto z = std::conj(v[first + i - 1].v[t]) * v[first + i].v[t];
            phasors[i - 1].re[t] = z.real();
            phasors[i - 1].im[t] = z.imag();
        }
    m.noise_estimate = phasor_noise(phasors);
    const auto llr =
        tone_soft_bits(v.subspan(first, n), 1, n - 1, plain, demap_window, m.noise_estimate);
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t t = 0; t < data_tones; ++t) {
            const int d = steps[first + i][t];
            const std::size_t at = (i - 1) * bits_per_symbol + t;
            m.bit_errors += (llr[at] > 0) != word0_bit[d];
            m.bit_errors += (llr[at + data_tones] > 0) != word1_bit[d];
            m.bits += 2;
        }
    return m;
}

// One transmission's audio: lead silence, the sending at the sweep's level,
// a tail; and the sending's power as the sweep takes it (whole) and over
// its middle, where only data symbols are sent.
struct Sending {
    std::vector<float> audio;
    double whole_power = 0, data_power = 0;
};

Sending make_sending(const Plugin &plugin, const robust::Rate &rate, std::size_t bytes,
                     std::mt19937_64 &rng) {
    std::vector<std::uint8_t> payload(bytes);
    for (auto &b : payload) b = static_cast<std::uint8_t>(rng());
    ModemParams params;
    params.robust = &rate;
    Transmitter tx(plugin, params, 8000);
    Sending s;
    const auto lead = static_cast<std::size_t>(lead_seconds * 8000);
    s.audio.assign(lead, 0.0f);
    const std::uint64_t air = tx.transmit(payload, [&](std::span<const std::int16_t> block) {
        for (const std::int16_t x : block) s.audio.push_back(from_pcm(x) * tx_level);
    });
    const std::span<const float> sent(s.audio.data() + lead, static_cast<std::size_t>(air));
    s.whole_power = active_power(sent, 8000);
    const auto mid = sent.subspan(sent.size() * 4 / 10, sent.size() * 4 / 10);
    for (const float x : mid) s.data_power += double{x} * x;
    s.data_power /= static_cast<double>(mid.size());
    s.audio.resize(s.audio.size() + static_cast<std::size_t>(tail_seconds * 8000), 0.0f);
    return s;
}

std::vector<ToneValues> receive(const Plugin &plugin, const robust::Rate &rate, const Sending &s,
                                const ChannelOptions &cp) {
    Channel channel(cp);
    std::vector<float> heard;
    channel.process(s.audio, heard);
    channel.finish(heard);
    std::uint64_t clipped = 0;
    std::vector<std::int16_t> pcm(heard.size());
    for (std::size_t i = 0; i < heard.size(); ++i) pcm[i] = to_pcm(heard[i], clipped);
    ToneCatcher rx(plugin, rate);
    rx.feed(pcm);
    return rx.take();
}

std::vector<std::array<int, data_tones>> steps_of(std::span<const ToneValues> v) {
    std::vector<std::array<int, data_tones>> d(v.size());
    for (std::size_t s = 1; s < v.size(); ++s)
        if (v[s].present && v[s - 1].present)
            for (std::size_t t = 0; t < data_tones; ++t) d[s][t] = step(v[s - 1], v[s], t);
    return d;
}

// The end of the sending in a clean reception: the last symbol with power.
std::size_t sending_end(std::span<const ToneValues> v) {
    std::vector<double> p(v.size());
    for (std::size_t s = 0; s < v.size(); ++s)
        for (std::size_t t = 0; t < data_tones; ++t) p[s] += std::norm(cplx(v[s].v[t]));
    std::vector<double> sorted = p;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::size_t end = v.size();
    while (end > 0 && p[end - 1] < silent_share * median) --end;
    return end;
}

// The noisy reception's symbol s is the clean one's s + shift: the shift
// where their decisions agree most.
int best_shift(std::span<const std::array<int, data_tones>> clean,
               std::span<const std::array<int, data_tones>> noisy, std::size_t first,
               std::size_t last) {
    int best = 0;
    std::size_t most = 0;
    for (int k = -max_shift; k <= max_shift; ++k) {
        std::size_t agree = 0;
        for (std::size_t s = first; s < last; ++s) {
            const long c = static_cast<long>(s) + k;
            if (c < 0 || static_cast<std::size_t>(c) >= clean.size() || s >= noisy.size()) continue;
            for (std::size_t t = 0; t < data_tones; ++t) agree += clean[c][t] == noisy[s][t];
        }
        if (agree > most) most = agree, best = k;
    }
    return best;
}

// Simulated tone values as `chorus-bench codes` makes them: unit power,
// white noise of variance 1 / esn0 on each.
std::vector<ToneValues> simulate(std::span<const std::array<int, data_tones>> steps, double esn0,
                                 std::mt19937_64 &rng) {
    std::normal_distribution<double> gauss(0.0, std::sqrt(0.5 / esn0));
    std::vector<ToneValues> v(steps.size());
    std::array<int, data_tones> turns{};
    for (std::size_t s = 0; s < v.size(); ++s) {
        v[s].present = true;
        for (std::size_t t = 0; t < data_tones; ++t) {
            if (s > 0) turns[t] = (turns[t] + steps[s][t]) % 4;
            v[s].v[t] = std::complex<float>(std::polar(1.0, std::numbers::pi / 2 * turns[t]) +
                                            cplx(gauss(rng), gauss(rng)));
        }
    }
    return v;
}

double db(double x) {
    return 10.0 * std::log10(x);
}

// Totals of several transmissions, each scaled to its own mean tone power.
struct Sum {
    std::array<double, data_tones> signal{}, noise{};
    std::array<double, quarters> noise_by_time{};
    double estimate_ratio = 0, power_ratio = 0, across_along = 0, common_phase = 0;
    std::array<cplx, lags> correlation{};
    std::size_t bit_errors = 0, bits = 0;
    double drift = 0, echo = 0;
    double ber() const { return static_cast<double>(bit_errors) / static_cast<double>(bits); }
    unsigned count = 0;
    void add(const Measure &m, double power_ratio_of_sending) {
        double mean = 0;
        for (const double s : m.signal) mean += s / data_tones;
        double mean_noise = 0;
        for (std::size_t t = 0; t < data_tones; ++t) {
            signal[t] += m.signal[t] / mean;
            noise[t] += m.noise[t] / mean;
            mean_noise += m.noise[t] / data_tones;
        }
        for (unsigned q = 0; q < quarters; ++q) noise_by_time[q] += m.noise_by_time[q] / mean_noise;
        estimate_ratio += m.noise_estimate / mean_noise;
        for (std::size_t l = 0; l < lags; ++l) correlation[l] += m.correlation[l];
        across_along += m.across_along;
        bit_errors += m.bit_errors;
        drift += std::fabs(m.drift) * 180 / std::numbers::pi;
        echo += m.echo;
        bits += m.bits;
        common_phase += m.common_phase;
        power_ratio += power_ratio_of_sending;
        ++count;
    }
    double snr() const {
        double s = 0, n = 0;
        for (std::size_t t = 0; t < data_tones; ++t) s += signal[t], n += noise[t];
        return s / n;
    }
};

// How far below the promised Es/N0 simulated tones give the bit error
// rate ber, interpolated in its logarithm; NaN outside the points.
template <std::size_t N>
double equivalent_loss(double ber, const std::array<Sum, N> &lower) {
    for (std::size_t b = 1; b < N; ++b) {
        const double a = std::log(lower[b - 1].ber()), c = std::log(lower[b].ber());
        const double x = std::log(ber);
        if (x >= a && x <= c && c > a)
            return below_db[b - 1] + (x - a) / (c - a) * (below_db[b] - below_db[b - 1]);
    }
    return std::nan("");
}

std::string row(const char *label, double theory_db, const Sum &real, const Sum &sim,
                double loss_db) {
    double lo = 1e300, hi = -1e300, plo = 1e300, phi = -1e300;
    for (std::size_t t = 0; t < data_tones; ++t) {
        const double r = real.signal[t] / real.noise[t];
        lo = std::min(lo, r), hi = std::max(hi, r);
        plo = std::min(plo, real.signal[t]), phi = std::max(phi, real.signal[t]);
    }
    char quarter[80];
    std::snprintf(quarter, sizeof quarter, "%+.2f %+.2f %+.2f %+.2f",
                  db(real.noise_by_time[0] / real.count), db(real.noise_by_time[1] / real.count),
                  db(real.noise_by_time[2] / real.count), db(real.noise_by_time[3] / real.count));
    const cplx r1 = real.correlation[0] / static_cast<double>(real.count);
    const cplx r2 = real.correlation[1] / static_cast<double>(real.count);
    char line[500];
    std::snprintf(
        line, sizeof line,
        "| %s | %.2f | %.2f | %.2f | %.2f to %.2f | %.2f | %s | %.3f | %.3f | %.2f | "
        "%+.3f%+.3fi | %+.3f%+.3fi | %.3f | %.3f | %.3f | %.3f | %.4f | %.4f | %.2f | "
        "%.2f | %.1f |\n",
        label, theory_db, sim.count ? db(sim.snr()) : std::nan(""), db(real.snr()), db(lo), db(hi),
        db(phi / plo), quarter, real.estimate_ratio / real.count,
        sim.count ? sim.estimate_ratio / sim.count : std::nan(""),
        db(real.power_ratio / real.count), r1.real(), r1.imag(), r2.real(), r2.imag(),
        real.across_along / real.count, sim.count ? sim.across_along / sim.count : std::nan(""),
        real.common_phase / real.count, sim.count ? sim.common_phase / sim.count : std::nan(""),
        real.ber(), sim.count ? sim.ber() : std::nan(""), loss_db, real.drift / real.count,
        db(std::max(real.echo / real.count, 1e-9)));
    return line;
}

}  // namespace

std::string tone_snr(const Plugin &plugin, const ToneSnrOptions &o) {
    const robust::Rate *rate = robust::find_rate(o.rate);
    if (rate == nullptr) throw std::invalid_argument("unknown robust rate: " + o.rate);
    std::string table =
        "| S/N dB | Es/N0 promised | simulated | real | real per tone | tone power spread dB | "
        "noise by time quarter dB | noise estimate / noise, real | simulated | data power / "
        "whole dB | noise correlation, lag 1 | lag 2 | across / along, real | simulated | "
        "common phase, real | simulated | demapper BER, real | simulated | BER loss dB | turn per "
        "symbol, mean, deg | neighbour interference / noise dB |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    std::vector<Sum> real(o.snr_db.size()), sim(o.snr_db.size());
    std::vector<std::array<Sum, below_db.size()>> lower(o.snr_db.size());
    Sum clean;
    for (unsigned i = 0; i < o.transmissions; ++i) {
        std::mt19937_64 rng(o.seed * 1000003 + i);
        const Sending s = make_sending(plugin, *rate, o.bytes, rng);
        ChannelOptions cp;
        cp.seed = rng();
        const auto reference = receive(plugin, *rate, s, cp);
        if (reference.empty()) continue;
        const auto known = steps_of(reference);
        const std::size_t end = sending_end(reference);
        if (end < 2 * edge_symbols) continue;
        const std::size_t first = edge_symbols, last = end - edge_symbols;
        const double ratio = s.data_power / s.whole_power;
        clean.add(measure(reference, known, first, last), ratio);
        for (std::size_t k = 0; k < o.snr_db.size(); ++k) {
            cp.snr_db = o.snr_db[k];
            cp.signal_power = s.whole_power;
            const auto heard = receive(plugin, *rate, s, cp);
            const int shift = best_shift(known, steps_of(heard), first, last);
            // The known data moved to the noisy reception's numbering.
            std::vector<std::array<int, data_tones>> moved(heard.size());
            for (std::size_t j = 0; j < heard.size(); ++j) {
                const long c = static_cast<long>(j) + shift;
                if (c >= 0 && static_cast<std::size_t>(c) < known.size()) moved[j] = known[c];
            }
            const long lo = static_cast<long>(first) - shift, hi = static_cast<long>(last) - shift;
            if (lo < 0 || hi > static_cast<long>(heard.size())) continue;
            const Measure m =
                measure(heard, moved, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
            if (!m.valid()) continue;
            real[k].add(m, ratio);
            const auto data = std::span(known).subspan(first, last - first);
            for (std::size_t b = 0; b < below_db.size(); ++b) {
                const double esn0 =
                    2.0 *
                    std::pow(10.0, (ebn0_db(o.snr_db[k], rate->bitrate) - below_db[b]) / 10.0);
                const Measure ms = measure(simulate(data, esn0, rng), data, 0, data.size());
                (b == 0 ? sim[k] : lower[k][b]).add(ms, 1.0);
            }
        }
    }
    if (clean.count > 0) table += row("clean", std::nan(""), clean, Sum{}, std::nan(""));
    for (std::size_t k = 0; k < o.snr_db.size(); ++k) {
        if (real[k].count == 0) continue;
        char label[32];
        std::snprintf(label, sizeof label, "%.1f", o.snr_db[k]);
        lower[k][0] = sim[k];
        table += row(label, ebn0_db(o.snr_db[k], rate->bitrate) + db(2.0), real[k], sim[k],
                     equivalent_loss(real[k].ber(), lower[k]));
    }
    char tail[200];
    std::snprintf(tail, sizeof tail, "\n%s, %u transmissions of %zu bytes, seed %llu\n", rate->name,
                  clean.count, o.bytes, static_cast<unsigned long long>(o.seed));
    return table + tail;
}

}  // namespace chorus::bench
