#include "arq/arqtransceiver.h"

#include <algorithm>

#include "arq/arqladder.h"
#include "modem/hdlc.h"
#include "modem/snrmeter.h"

namespace chorus::arq {

namespace {

// The longest frame a session carries: a file frame of the largest block.
constexpr std::size_t max_frame = 1045;
// Seconds of audio every receiver must have been out of reception before a
// carrier's end is told: receivers replay audio after a false start and
// tell of the same carrier up to this much later than each other.
constexpr double carrier_merge_seconds = 1.0;

// Receivers that hear the same transmissions are one: robust mode's
// decoder takes every robust rate of its plug-in bit rate, a block code
// needs its own.
bool same_receiver(const ModemParams &a, const ModemParams &b) {
    const ModemSettings x = ModemSettings::receiver(a), y = ModemSettings::receiver(b);
    if (x.robust || y.robust) return x.robust && y.robust && x.bitrate == y.bitrate;
    return x.fectype == y.fectype && x.bitrate == y.bitrate && x.depth == y.depth;
}

// A figure in decibels; digital silence reads as a very clean channel.
std::optional<double> decibels(const Snr &s) {
    if (s.kind == Snr::Kind::measured) return s.db;
    if (s.kind == Snr::Kind::no_noise) return 99.9;
    return std::nullopt;
}

}  // namespace

Heard heard_from(const ReceptionReport &r) {
    Heard h;
    if (!r.snr.empty()) {
        std::vector<Snr> sorted = r.snr;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Snr &a, const Snr &b) { return a.rank() < b.rank(); });
        h.snr_db = decibels(sorted[sorted.size() / 2]);
    }
    if (r.words > 0) h.corrections = r.fec_total / (15.0 * r.words);
    h.frames_bad = static_cast<uint32_t>(r.frames_bad);
    h.snr_3k_db = decibels(r.snr_3k);
    return h;
}

struct Transceiver::RungReceiver {
    ModemSettings settings;
    std::unique_ptr<Acquisition> acquisition;
    double found_at = -1;
    bool in_carrier = false;  // between its found and its end
};

Transceiver::Transceiver(const Plugin &plugin, unsigned rx_rate, unsigned tx_rate,
                         Handlers handlers)
    : handlers_(std::move(handlers)) {
    std::vector<ModemParams> kinds;
    for (const Rung &r : ladder()) {
        tx_.push_back(std::make_unique<Transmitter>(plugin, r.params, tx_rate));
        if (std::none_of(kinds.begin(), kinds.end(),
                         [&](const ModemParams &k) { return same_receiver(k, r.params); }))
            kinds.push_back(r.params);
    }
    for (const ModemParams &params : kinds) {
        auto rx = std::make_unique<RungReceiver>();
        rx->settings = ModemSettings::receiver(params);
        RungReceiver *self = rx.get();
        Receiver::Handlers h{
            .frame =
                [this, self](std::span<const uint8_t> payload, double t) {
                    if (handlers_.frame) handlers_.frame(payload, t, self->found_at);
                },
            .event =
                [this, self](Receiver::Event e, const ReceptionReport &report) {
                    if (e == Receiver::Event::locked) meter_->locked(self->settings, report);
                    // Only a reception's end carries the S/N, and only it
                    // needs a copy to carry it.
                    std::optional<ReceptionReport> ended;
                    if (e == Receiver::Event::lost) {
                        ended = report;
                        ended->snr_3k = meter_->measure(self->settings, report);
                    }
                    const ReceptionReport &r = ended ? *ended : report;
                    merge_event(*self, e, r);
                    if (e == Receiver::Event::found || e == Receiver::Event::locked) {
                        if (self->found_at < 0) self->found_at = r.found_at;
                        return;
                    }
                    self->found_at = -1;
                    if (r.frames_good > 0 && handlers_.heard)
                        handlers_.heard(heard_from(r), r.lost_at);
                },
            .log = nullptr};
        // No clock correction: no transmission of a burst is longer than a
        // one-way transmission, which the plug-in's own timing holds, and a
        // receiver that meets another setting's symbols must not take their
        // rate for a clock offset.
        AcquisitionOptions options;
        options.correct_drift = false;
        rx->acquisition = std::make_unique<Acquisition>(plugin, params, rx_rate, std::move(h),
                                                        max_frame, options);
        rx_.push_back(std::move(rx));
    }
    std::vector<ModemSettings> measured;
    for (const auto &rx : rx_) measured.push_back(rx->settings);
    meter_ = std::make_unique<SnrMeter>(rx_rate, measured);
}

Transceiver::~Transceiver() = default;

void Transceiver::merge_event(RungReceiver &from, Receiver::Event e, const ReceptionReport &r) {
    if (!handlers_.event) return;
    if (e == Receiver::Event::found || e == Receiver::Event::locked) {
        close_carrier(false);  // a carrier that ended a while ago is another
        from.in_carrier = true;
        if (!carrier_) {
            carrier_ = true;
            locked_told_ = false;
            closing_.reset();
            handlers_.event(Receiver::Event::found, r);
        }
        if (e == Receiver::Event::locked && !locked_told_) {
            locked_told_ = true;
            handlers_.event(e, r);
        }
        return;
    }
    from.in_carrier = false;
    // The end to tell: the one with most frames, a lost carrier before a
    // preamble never found.
    const auto rank = [](Receiver::Event ev, const ReceptionReport &rr) {
        return std::pair(rr.frames_good, ev == Receiver::Event::lost);
    };
    if (!closing_ || rank(e, r) > rank(closing_->first, closing_->second)) closing_.emplace(e, r);
    closing_at_ = time();
}

void Transceiver::close_carrier(bool now) {
    if (!closing_ ||
        std::any_of(rx_.begin(), rx_.end(), [](const auto &rx) { return rx->in_carrier; }))
        return;
    if (!now && time() - closing_at_ < carrier_merge_seconds) return;
    handlers_.event(closing_->first, closing_->second);
    carrier_ = false;
    closing_.reset();
}

void Transceiver::feed(std::span<const int16_t> samples) {
    meter_->feed(samples);
    for (auto &rx : rx_) rx->acquisition->feed(samples);
    close_carrier(false);
}

void Transceiver::finish() {
    for (auto &rx : rx_) rx->acquisition->finish();
    close_carrier(true);
}

double Transceiver::time() const {
    return rx_.front()->acquisition->time();
}

bool Transceiver::busy() const {
    return std::any_of(rx_.begin(), rx_.end(),
                       [](const auto &rx) { return rx->acquisition->in_reception(); });
}

std::vector<uint8_t> Transceiver::stream(const Transmission &t) {
    return hdlc::transmission_stream(t.frames);
}

}  // namespace chorus::arq
