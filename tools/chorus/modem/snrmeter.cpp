#include "modem/snrmeter.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <stdexcept>

#include "modem/powerspectrum.h"
#include "modem/tunenoise.h"
#include "robust/robustframe.h"

namespace chorus {

namespace {

// The band's power is taken in windows of about 16 Hz (a few symbols).
constexpr double frame_resolution_hz = 16;
// Audio kept: from a tune phase to its lock, with room for the replay of a
// false start that finds the real transmission after it.
constexpr double audio_memory_seconds = 10;
// The band's power kept: the signal's power is read over at most the last
// two minutes of a reception.
constexpr double power_memory_seconds = 120;
// Noise noted at locks, kept until their receptions end: past the longest
// transmission `chorus send` makes, with room for its carrier's loss.
constexpr double reception_end_margin_seconds = 30;
const double noise_memory_seconds =
    std::max(power_memory_seconds, robust::longest_send_seconds() + reception_end_margin_seconds);
// Without frames to mark the data's end, the receiver's longest hold of
// bad symbols before it declares the carrier lost.
constexpr double hold_symbols = 12;
// Locks of one reception as the replays see it again lie this close.
constexpr double same_lock_symbols = 4;

std::size_t power_of_two_for(double samples) {
    std::size_t n = 16;
    while (static_cast<double>(n) < samples) n *= 2;
    return n;
}

}  // namespace

// What is kept for the settings of one bit rate: one tone grid.
struct SnrMeter::Grid {
    ModemSettings settings;
    std::size_t lo = 0, hi = 0;  // the band in bins of the frames, inclusive
    std::deque<float> power;     // the band's power per frame
    uint64_t first = 0;          // frame of power.front()
    std::unique_ptr<TuneNoise> tune;
};

struct SnrMeter::Impl {
    unsigned rate;
    std::unique_ptr<PowerSpectrum> frame;  // the band's power: frame j covers j hop .. j hop + n
    std::size_t hop;
    uint64_t frames = 0;
    std::vector<int16_t> ring;  // the recent audio: sample i at i % size
    uint64_t taken = 0;
    std::size_t until_frame = 0;  // samples still to come before the next frame
    std::vector<Grid> grids;
    struct Noise {
        unsigned bitrate;
        double found_at, locked_at;
        std::optional<double> density;  // per Hz, one-sided, in squared samples
    };
    std::deque<Noise> noise;

    Grid *grid_of(unsigned bitrate) {
        for (Grid &g : grids)
            if (g.settings.bitrate == bitrate) return &g;
        return nullptr;
    }
    // Frames wholly between from and to seconds.
    std::pair<uint64_t, uint64_t> frames_within(double from, double to) const {
        const double step = static_cast<double>(hop) / rate;
        const auto first = static_cast<uint64_t>(std::max(0.0, std::ceil(from / step)));
        const double last_start = to - static_cast<double>(frame->size()) / rate;
        const uint64_t end =
            last_start < 0 ? 0 : static_cast<uint64_t>(std::floor(last_start / step)) + 1;
        return {first, std::min(std::max(first, end), frames)};
    }
    void compute_frame();
    std::optional<double> tune_noise(Grid &g, const ReceptionReport &r);
};

void SnrMeter::Impl::compute_frame() {
    // The frame's samples, in at most two pieces of the ring.
    const auto start = static_cast<std::size_t>(frames * hop % ring.size());
    const std::size_t first_piece = std::min(frame->size(), ring.size() - start);
    auto *in = frame->input();
    std::copy_n(ring.begin() + static_cast<std::ptrdiff_t>(start), first_piece, in);
    std::copy_n(ring.begin(), frame->size() - first_piece, in + first_piece);
    frame->execute();
    for (Grid &g : grids) {
        double sum = 0;
        for (std::size_t k = g.lo; k <= g.hi; ++k) sum += frame->power(k);
        g.power.push_back(static_cast<float>(sum));
        const double per_second = static_cast<double>(rate) / static_cast<double>(hop);
        while (static_cast<double>(g.power.size()) > power_memory_seconds * per_second) {
            g.power.pop_front();
            ++g.first;
        }
    }
    ++frames;
    const double now = static_cast<double>(taken) / rate;
    while (!noise.empty() && noise.front().locked_at < now - noise_memory_seconds)
        noise.pop_front();
}

std::optional<double> SnrMeter::Impl::tune_noise(Grid &g, const ReceptionReport &r) {
    const uint64_t kept_from = taken > ring.size() ? taken - ring.size() : 0;
    return g.tune->measure([this](uint64_t i) { return ring[i % ring.size()]; }, kept_from, taken,
                           r.found_at, r.lock_offset_hz);
}

SnrMeter::SnrMeter(unsigned rate, const std::vector<ModemSettings> &settings)
    : impl_(std::make_unique<Impl>()) {
    if (rate == 0 || settings.empty())
        throw std::invalid_argument("S/N meter: a rate and settings are needed");
    Impl &m = *impl_;
    m.rate = rate;
    m.frame = std::make_unique<PowerSpectrum>(power_of_two_for(rate / frame_resolution_hz));
    m.hop = m.frame->size() / 2;
    m.until_frame = m.frame->size();
    m.ring.assign(std::max<std::size_t>(m.frame->size(),
                                        static_cast<std::size_t>(rate * audio_memory_seconds)),
                  0);
    const double frame_bin_hz = static_cast<double>(rate) / static_cast<double>(m.frame->size());
    const auto bin = [&](double hz) {
        return std::min(m.frame->size() / 2,
                        static_cast<std::size_t>(std::lround(hz / frame_bin_hz)));
    };
    for (const ModemSettings &s : settings) {
        if (m.grid_of(s.bitrate)) continue;
        Grid g;
        g.settings = s;
        g.lo = bin(waveform::pass_low_internal * s.internal_rate());
        g.hi = bin(waveform::pass_high_internal * s.internal_rate());
        g.tune = std::make_unique<TuneNoise>(s, rate);
        m.grids.push_back(std::move(g));
    }
}

SnrMeter::~SnrMeter() = default;

void SnrMeter::feed(std::span<const int16_t> samples) {
    Impl &m = *impl_;
    while (!samples.empty()) {
        // Stored in pieces that end at the ring's end or a frame's last
        // sample.
        const auto at = static_cast<std::size_t>(m.taken % m.ring.size());
        const std::size_t n = std::min({samples.size(), m.ring.size() - at, m.until_frame});
        std::copy_n(samples.begin(), n, m.ring.begin() + static_cast<std::ptrdiff_t>(at));
        samples = samples.subspan(n);
        m.taken += n;
        m.until_frame -= n;
        // A frame once its last sample is in: the first after n samples,
        // then every hop.
        if (m.until_frame == 0) {
            m.compute_frame();
            m.until_frame = m.hop;
        }
    }
}

void SnrMeter::locked(const ModemSettings &s, const ReceptionReport &r) {
    Impl &m = *impl_;
    Grid *g = m.grid_of(s.bitrate);
    if (!g || !r.locked) return;
    m.noise.push_back({s.bitrate, r.found_at, r.locked_at, m.tune_noise(*g, r)});
}

Snr SnrMeter::measure(const ModemSettings &s, const ReceptionReport &r) const {
    const Impl &m = *impl_;
    const double symbol = 1.0 / s.symbol_rate();
    if (!r.locked || r.locked_at < 0) return {};
    // Of the locks on this reception, the one whose tune tones were found
    // first: a replay that starts in the tune phase finds them later, and
    // the window before its find reaches into the preamble.
    const Impl::Noise *noted = nullptr;
    for (const Impl::Noise &v : m.noise)
        if (v.bitrate == s.bitrate &&
            std::fabs(v.locked_at - r.locked_at) < same_lock_symbols * symbol &&
            (!noted || v.found_at < noted->found_at))
            noted = &v;
    const Grid *g = nullptr;
    for (const Grid &candidate : m.grids)
        if (candidate.settings.bitrate == s.bitrate) g = &candidate;
    if (!noted || !noted->density || !g) return {};
    const double end =
        r.data_end_at > r.locked_at ? r.data_end_at : r.lost_at - hold_symbols * symbol;
    const auto [first, last] = m.frames_within(r.locked_at + symbol, end);
    double sum = 0;
    std::size_t count = 0;
    for (uint64_t j = std::max(first, g->first); j < last; ++j) {
        sum += g->power[j - g->first];
        ++count;
    }
    if (count == 0) return {};
    const double noise_density = *noted->density;
    if (noise_density <= 0) return {Snr::Kind::no_noise, 0};
    const double frame_bin_hz = static_cast<double>(m.rate) / static_cast<double>(m.frame->size());
    const double width_hz = static_cast<double>(g->hi - g->lo + 1) * frame_bin_hz;
    const double band_power = 2 * (sum / static_cast<double>(count)) /
                              (static_cast<double>(m.frame->size()) * m.frame->window_power());
    const double signal = band_power - noise_density * width_hz;
    if (signal <= 0) return {};
    return {Snr::Kind::measured, 10 * std::log10(signal / (noise_density * snr_bandwidth_hz))};
}

}  // namespace chorus
