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
// The channel of a symbol is the mean of its neighbours within this many
// symbols, the symbol itself left out so that its noise is not counted as
// channel: the error then has 1 + 1 / (2 window) times the noise power.
constexpr std::size_t window = 8;
constexpr double estimate_excess = 1.0 + 1.0 / (2.0 * window);
// Symbols left out at each end of a reception: the preamble's last ones
// and the closing silence's first ones are not data.
constexpr std::size_t edge_symbols = 16;
// A clean symbol below this share of the median power is past the end.
constexpr double silent_share = 0.1;
constexpr unsigned quarters = 4;
constexpr int max_shift = 4;
constexpr double hold_seconds = 60.0;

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
    std::size_t symbols = 0;
    bool valid() const { return symbols > 0; }
};

// The values of symbols [first, last) with the data known: steps[s][t]
// quarter turns from symbol s - 1 to s.
Measure measure(std::span<const ToneValues> v, std::span<const std::array<int, data_tones>> steps,
                std::size_t first, std::size_t last) {
    Measure m;
    if (last <= first + 2 * window + 1) return m;
    const std::size_t n = last - first;
    std::array<std::size_t, quarters> per_quarter{};
    for (std::size_t t = 0; t < data_tones; ++t) {
        std::vector<cplx> u(n);
        int turns = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) turns = (turns + steps[first + i][t]) % 4;
            u[i] = cplx(v[first + i].v[t]) * std::polar(1.0, -std::numbers::pi / 2 * turns);
        }
        for (std::size_t i = window; i + window < n; ++i) {
            cplx h = 0;
            for (std::size_t j = i - window; j <= i + window; ++j)
                if (j != i) h += u[j];
            h /= 2.0 * window;
            const double e = std::norm(u[i] - h) / estimate_excess;
            m.signal[t] += std::norm(h) - e / (2.0 * window);
            m.noise[t] += e;
            const std::size_t q = (i - window) * quarters / (n - 2 * window);
            m.noise_by_time[q] += e;
            if (t == 0) ++per_quarter[q];
        }
    }
    m.symbols = n - 2 * window;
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
    double estimate_ratio = 0, power_ratio = 0;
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
        power_ratio += power_ratio_of_sending;
        ++count;
    }
    double snr() const {
        double s = 0, n = 0;
        for (std::size_t t = 0; t < data_tones; ++t) s += signal[t], n += noise[t];
        return s / n;
    }
};

std::string row(const char *label, double theory_db, const Sum &real, const Sum &sim) {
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
    char line[400];
    std::snprintf(line, sizeof line,
                  "| %s | %.2f | %.2f | %.2f | %.2f to %.2f | %.2f | %s | %.3f | %.3f | %.2f |\n",
                  label, theory_db, sim.count ? db(sim.snr()) : std::nan(""), db(real.snr()),
                  db(lo), db(hi), db(phi / plo), quarter, real.estimate_ratio / real.count,
                  sim.count ? sim.estimate_ratio / sim.count : std::nan(""),
                  db(real.power_ratio / real.count));
    return line;
}

}  // namespace

std::string tone_snr(const Plugin &plugin, const ToneSnrOptions &o) {
    const robust::Rate *rate = robust::find_rate(o.rate);
    if (rate == nullptr) throw std::invalid_argument("unknown robust rate: " + o.rate);
    std::string table =
        "| S/N dB | Es/N0 promised | simulated | real | real per tone | tone power spread dB | "
        "noise by time quarter dB | noise estimate / noise, real | simulated | data power / "
        "whole dB |\n|---|---|---|---|---|---|---|---|---|---|\n";
    std::vector<Sum> real(o.snr_db.size()), sim(o.snr_db.size());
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
            const double esn0 = 2.0 * std::pow(10.0, ebn0_db(o.snr_db[k], rate->bitrate) / 10.0);
            const auto simulated =
                simulate(std::span(known).subspan(first, last - first), esn0, rng);
            sim[k].add(
                measure(simulated, std::span(known).subspan(first, last - first), 0, last - first),
                1.0);
        }
    }
    if (clean.count > 0) table += row("clean", std::nan(""), clean, Sum{});
    for (std::size_t k = 0; k < o.snr_db.size(); ++k) {
        if (real[k].count == 0) continue;
        char label[32];
        std::snprintf(label, sizeof label, "%.1f", o.snr_db[k]);
        table += row(label, ebn0_db(o.snr_db[k], rate->bitrate) + db(2.0), real[k], sim[k]);
    }
    char tail[200];
    std::snprintf(tail, sizeof tail, "\n%s, %u transmissions of %zu bytes, seed %llu\n", rate->name,
                  clean.count, o.bytes, static_cast<unsigned long long>(o.seed));
    return table + tail;
}

}  // namespace chorus::bench
