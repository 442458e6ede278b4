#include "modem/multireceiver.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "modem/receivesettings.h"

namespace chorus {

namespace {

// Samples per round: every demodulator takes a block before the carrier's
// state is looked at, as Acquisition feeds its demodulator.
constexpr std::size_t round_samples = 256;
// Events of one moment from demodulators at one bit rate carry the same
// time; a millisecond apart is another moment.
constexpr double same_moment_seconds = 1e-3;
// Bounds on what a carrier that never ends (a demodulator always in some
// reception on a noisy channel) keeps: events older than a replay can
// reach, and the payloads of more frames than one transmission carries.
constexpr double event_memory_seconds = 60;
constexpr std::size_t max_tallies = 4096;

std::vector<ModemSettings> receivers(const std::vector<ModemParams> &settings) {
    std::vector<ModemSettings> out;
    for (const ModemParams &p : settings) out.push_back(ModemSettings::receiver(p));
    return out;
}

}  // namespace

struct MultiReceiver::SettingReceiver {
    ModemSettings settings;
    std::unique_ptr<Acquisition> rx;
    enum class State { idle, searching, locked } state = State::idle;
    std::vector<ReceptionReport> closing;  // lost reports of the carrier in progress
    uint64_t frames = 0;                   // delivered in the whole session
    double locked_at = 0;                  // of its latest lock
    double found_at = 0;                   // of its latest find
    // Its search began after the lock of a carrier since closed: the find
    // was never told, nor is its time-out.
    bool search_untold = false;
};

MultiReceiver::MultiReceiver(const Plugin &plugin, const std::vector<ModemParams> &settings,
                             unsigned rate, Receiver::Handlers handlers, std::size_t max_payload,
                             AcquisitionOptions options)
    : rate_(rate), handlers_(std::move(handlers)), settings_(settings) {
    if (settings_.empty()) throw std::invalid_argument("no setting to receive");
    for (std::size_t d = 0; d < settings_.size(); ++d) {
        auto decoder = std::make_unique<SettingReceiver>();
        decoder->settings = ModemSettings::receiver(settings_[d]);
        AcquisitionOptions own = options;
        own.others_decoded = [this, d] { return others_decoded(d); };
        decoder->rx = std::make_unique<Acquisition>(
            plugin, settings_[d], rate,
            Receiver::Handlers{
                [this, d](std::span<const uint8_t> p, double t) { on_frame(d, p, t); },
                [this, d](Receiver::Event e, const ReceptionReport &r) { on_event(d, e, r); },
                [this, d](int level, std::string_view line, double t) {
                    on_log(d, level, line, t);
                }},
            max_payload, own);
        decoders_.push_back(std::move(decoder));
    }
    // The receivers have checked the rate.
    meter_.emplace(rate, receivers(settings_));
}

MultiReceiver::~MultiReceiver() = default;

double MultiReceiver::time() const {
    return decoders_.front()->rx->time();
}

bool MultiReceiver::in_reception() const {
    return std::any_of(decoders_.begin(), decoders_.end(),
                       [](const auto &d) { return d->rx->in_reception(); });
}

hdlc::Counts MultiReceiver::frame_counts() const {
    // One setting: its own figures, replays accounted as Acquisition does.
    if (decoders_.size() == 1) return decoders_.front()->rx->frame_counts();
    hdlc::Counts c;
    c.good = good_;
    c.bad = bad_;
    return c;
}

const Acquisition &MultiReceiver::lead() const {
    const auto most =
        std::max_element(decoders_.begin(), decoders_.end(),
                         [](const auto &a, const auto &b) { return a->frames < b->frames; });
    return *(*most)->rx;
}

void MultiReceiver::feed(std::span<const int16_t> samples) {
    while (!samples.empty()) {
        const auto block = samples.first(std::min(samples.size(), round_samples));
        meter_->feed(block);
        for (auto &d : decoders_) d->rx->feed(block);
        close_carrier_if_over();
        samples = samples.subspan(block.size());
    }
}

void MultiReceiver::finish() {
    for (auto &d : decoders_) d->rx->finish();
    close_carrier_if_over();
}

void MultiReceiver::on_frame(std::size_t d, std::span<const uint8_t> payload, double t) {
    if (!decoders_[d]->settings.robust) tell_robust_searches(t);
    open_ = true;
    if (tallies_.size() >= max_tallies) tallies_.clear();
    Tally &tally = tallies_[std::vector<uint8_t>(payload.begin(), payload.end())];
    tally.decoded.resize(decoders_.size());
    if (++tally.decoded[d] <= tally.delivered) return;  // another setting's copy
    tally.delivered = tally.decoded[d];
    ++decoders_[d]->frames;
    ++good_;
    if (handlers_.frame) handlers_.frame(payload, t);
}

bool MultiReceiver::others_decoded(std::size_t d) const {
    for (const auto &[payload, tally] : tallies_)
        for (std::size_t i = 0; i < tally.decoded.size(); ++i)
            if (i != d && tally.decoded[i] > 0) return true;
    return false;
}

// A block-code frame decoded at t: the robust receivers locked before it
// are in a block-code transmission. One frame is taken as enough: the
// first comes about 1.4 s after the lock at 2500 bit/s, before the costly
// part of the search (the second 1.5 s later, after it). A block setting
// would have to pass its 16-bit frame check on a robust transmission's bits
// in the 2.6 s that robust receiver looks for the sync to cost it the
// transmission (none did in the receptions measured, docs/performance.md).
void MultiReceiver::tell_robust_searches(double t) {
    last_block_frame_ = std::max(last_block_frame_, t);
    for (auto &d : decoders_)
        if (d->settings.robust && d->state == SettingReceiver::State::locked && t >= d->locked_at)
            d->rx->abandon_robust_search();
}

bool MultiReceiver::told(double at) const {
    return std::any_of(told_timeouts_.begin(), told_timeouts_.end(),
                       [at](double t) { return std::fabs(t - at) < same_moment_seconds; });
}

bool MultiReceiver::any_locked() const {
    return std::any_of(decoders_.begin(), decoders_.end(),
                       [](const auto &d) { return d->state == SettingReceiver::State::locked; });
}

// A carrier is found and locked once. Replays (acquisition.h) decode a
// stretch again and find and lock on the same carrier again: no news. A
// search that timed out ends what was found; the next find is news again.
void MultiReceiver::on_event(std::size_t d, Receiver::Event e, const ReceptionReport &r) {
    SettingReceiver &dec = *decoders_[d];
    const auto tell = [this, e, &r] {
        if (handlers_.event) handlers_.event(e, r);
    };
    switch (e) {
        case Receiver::Event::found:
            dec.state = SettingReceiver::State::searching;
            dec.found_at = r.found_at;
            // A replay of a search begun in the last carrier is no news
            // either.
            dec.search_untold = closed_.locked_at >= 0 && r.found_at > closed_.locked_at &&
                                r.found_at < closed_.closed_at;
            if (dec.search_untold) return;
            open_ = true;
            if (!found_told_ && !locked_told_) tell();
            found_told_ = true;
            return;
        case Receiver::Event::locked: {
            const bool find_untold = std::exchange(dec.search_untold, false);
            meter_->locked(dec.settings, r);
            open_ = true;
            dec.state = SettingReceiver::State::locked;
            dec.locked_at = r.locked_at;
            if (carrier_locked_at_ < 0 || r.locked_at < carrier_locked_at_)
                carrier_locked_at_ = r.locked_at;
            // A replay (acquisition.h) locks again on a transmission that
            // block-code frames came from.
            if (dec.settings.robust && last_block_frame_ > dec.locked_at)
                dec.rx->abandon_robust_search();
            if (!locked_told_) {
                // The find of this search was not told with the last carrier.
                if (find_untold && !found_told_ && handlers_.event)
                    handlers_.event(Receiver::Event::found, r);
                tell();
            }
            found_told_ = locked_told_ = true;
            return;
        }
        case Receiver::Event::timeout: {
            dec.state = SettingReceiver::State::idle;
            const bool untold = std::exchange(dec.search_untold, false);
            // A search that failed while another setting holds the carrier
            // is no news, nor one told already by another setting, nor one
            // whose find was never told.
            if (untold || locked_told_ || any_locked() || told(r.found_at)) return;
            std::erase_if(told_timeouts_,
                          [this](double t) { return t < time() - event_memory_seconds; });
            told_timeouts_.push_back(r.found_at);
            found_told_ = false;
            tell();
            return;
        }
        case Receiver::Event::lost:
            dec.state = SettingReceiver::State::idle;
            dec.closing.push_back(r);
            dec.closing.back().snr_3k = meter_->measure(dec.settings, r);
            return;
    }
}

void MultiReceiver::on_log(std::size_t d, int level, std::string_view line, double t) {
    if (!handlers_.log) return;
    if (decoders_.size() == 1) return handlers_.log(level, line, t);
    handlers_.log(level, describe_setting(settings_[d]) + ": " + std::string(line), t);
}

// Tune tones come before a transmission's preamble: a search that began
// after another setting locked on the carrier (tones read in its data or its
// fill) cannot be on that carrier, and waiting for it would merge the
// carrier with the next transmission and lose its closing report.
bool MultiReceiver::holds_carrier(const SettingReceiver &d) const {
    if (!d.rx->in_reception() || d.search_untold) return false;
    return d.state != SettingReceiver::State::searching || carrier_locked_at_ < 0 ||
           d.found_at <= carrier_locked_at_;
}

void MultiReceiver::close_carrier_if_over() {
    if (!open_ || std::any_of(decoders_.begin(), decoders_.end(),
                              [this](const auto &d) { return holds_carrier(*d); }))
        return;
    // The report of the setting that decoded most; between equals, the
    // preferred setting's, and of its reports the last (a replay's).
    const ReceptionReport *best = nullptr;
    std::size_t best_decoder = 0;
    for (std::size_t d = 0; d < decoders_.size(); ++d)
        for (const ReceptionReport &r : decoders_[d]->closing)
            if (!best || r.frames_good > best->frames_good ||
                (r.frames_good == best->frames_good && d == best_decoder)) {
                best = &r;
                best_decoder = d;
            }
    if (best) {
        ReceptionReport merged = *best;
        if (merged.frames_good > 0)
            merged.setting = describe_setting(settings_[best_decoder], merged.robust_rate);
        bad_ += merged.frames_bad;
        if (handlers_.event) handlers_.event(Receiver::Event::lost, merged);
    }
    for (auto &d : decoders_) {
        d->closing.clear();
        // A search that goes on is no part of this carrier's events.
        if (d->rx->in_reception() && d->state == SettingReceiver::State::searching)
            d->search_untold = true;
        else
            d->state = SettingReceiver::State::idle;
    }
    closed_ = {carrier_locked_at_, time()};
    carrier_locked_at_ = -1;
    told_timeouts_.clear();
    found_told_ = locked_told_ = false;
    tallies_.clear();
    open_ = false;
}

}  // namespace chorus
