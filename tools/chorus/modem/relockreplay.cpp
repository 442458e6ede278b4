#include "modem/relockreplay.h"

#include <algorithm>
#include <cmath>

namespace chorus {

namespace {

// Samples per demodulator call, as Acquisition feeds its own: a pass stops
// at the block its reception ends in.
constexpr std::size_t feed_block = 256;
// Demodulators, a quarter of an internal frame apart.
constexpr unsigned passes = 4;
// Internal samples per frame of the demodulator: half a symbol.
constexpr double internal_frame_samples = 16;

}  // namespace

RelockReplay::RelockReplay(const Plugin &plugin, const ModemParams &params, unsigned rate,
                           std::size_t max_payload, double start_seconds, double until_seconds,
                           double ppm, std::vector<std::vector<uint8_t>> first_pass, Sink sink)
    : seen_(std::move(first_pass)),
      sink_(std::move(sink)),
      until_seconds_(until_seconds),
      ratio_(1.0 + ppm * 1e-6),
      corrector_(ppm != 0 ? std::make_unique<ClockCorrector>(ppm) : nullptr) {
    const double frame = internal_frame_samples / ModemSettings::receiver(params).internal_rate() *
                         static_cast<double>(rate);
    for (unsigned k = 0; k < passes; ++k) {
        auto pass = std::make_unique<Pass>();
        Pass &p = *pass;
        p.skip = static_cast<uint64_t>(std::lround(frame * k / passes));
        p.start_seconds = start_seconds + static_cast<double>(p.skip) / rate * ratio_;
        p.rx = std::make_unique<Receiver>(
            plugin, params, rate,
            Receiver::Handlers{
                [this, &p](std::span<const uint8_t> f, double t) { on_frame(p, f, t); },
                [this, &p](Receiver::Event e, const ReceptionReport &r) { on_event(p, e, r); },
                nullptr},
            max_payload);
        passes_.push_back(std::move(pass));
    }
}

RelockReplay::~RelockReplay() = default;

bool RelockReplay::done() const {
    return std::all_of(passes_.begin(), passes_.end(), [](const auto &p) { return p->done; });
}

void RelockReplay::feed(std::span<const int16_t> samples) {
    if (done()) return;
    if (corrector_) {
        corrected_.clear();
        corrector_->process(samples, corrected_);
        samples = corrected_;
    }
    for (auto &pass : passes_) {
        Pass &p = *pass;
        auto rest = samples;
        const auto skipped = static_cast<std::size_t>(std::min<uint64_t>(p.skip, rest.size()));
        p.skip -= skipped;
        rest = rest.subspan(skipped);
        while (!rest.empty() && !p.done) {
            const std::size_t n = std::min(rest.size(), feed_block);
            p.rx->feed(rest.first(n));
            rest = rest.subspan(n);
            // Past the first pass's end without a reception: nothing more
            // to look for.
            if (!p.rx->in_reception() && p.start_seconds + p.rx->time() * ratio_ >= until_seconds_)
                p.done = true;
        }
    }
}

void RelockReplay::finish() {
    for (auto &p : passes_) {
        if (!p->done) p->rx->finish();
        p->done = true;
    }
}

// A search that times out (tune tones found in the noise before the
// transmission) is searched again, up to the first pass's end (feed).
void RelockReplay::on_event(Pass &pass, Receiver::Event e, const ReceptionReport &r) {
    if (e != Receiver::Event::lost) return;
    pass.done = true;
    if (pass.added <= best_added_) return;
    best_added_ = pass.added;
    best_ = r;
    for (double *t : {&best_->found_at, &best_->locked_at, &best_->lost_at, &best_->data_end_at})
        if (*t >= 0) *t = pass.start_seconds + *t * ratio_;
}

void RelockReplay::on_frame(Pass &pass, std::span<const uint8_t> payload, double t) {
    const auto same = [payload](const std::vector<uint8_t> &d) {
        return std::equal(d.begin(), d.end(), payload.begin(), payload.end());
    };
    if (std::any_of(seen_.begin(), seen_.end(), same)) return;
    seen_.emplace_back(payload.begin(), payload.end());
    ++added_;
    ++pass.added;
    if (sink_) sink_(payload, pass.start_seconds + t * ratio_);
}

}  // namespace chorus
