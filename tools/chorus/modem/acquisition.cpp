#include "modem/acquisition.h"

#include <algorithm>
#include <cmath>

#include "robust/robustframe.h"

namespace chorus {

namespace {

// Samples per demodulator call: as Receiver does, so that events carry the
// same times.
constexpr std::size_t feed_block = 256;
// Below this a clock offset costs nothing measurable: the audio passes
// untouched, sample for sample.
constexpr double engage_ppm = 20;
// A new figure replaces the one in force when they differ by this much.
constexpr double retune_ppm = 5;
// A reception decoded with a correction this far from the measured one is
// decoded again: over 10 s this is half an internal sample of timing.
constexpr double replay_ppm = 40;
// Symbols of audio before a reception's tune tones were found that a replay
// takes in too, so that the fresh demodulator sees the whole tune phase.
constexpr unsigned replay_lead_symbols = 16;
// The lock threshold of a relock replay: the plug-in's own default, which
// locks some symbols later in the preamble than robust mode's lock_votes,
// on averages that have seen more of it.
constexpr unsigned relock_votes = 16;
// Restarts in one call before giving up on them (each goes further into the
// audio, so this is never reached in practice).
constexpr int max_restarts = 64;

// Locked comes near the preamble's end and lost at the transmission's end:
// what every transmission begins and ends with is left out from there.
DriftMeter::Options drift_setup(const ModemParams &params) {
    const ModemSettings rx = ModemSettings::receiver(params);
    DriftMeter::Options s;
    s.skip_first = rx.lead_in_symbols();
    s.skip_last = rx.lead_out_symbols();
    return s;
}

// Audio kept beyond the longest robust transmission: its tune lead and the
// carrier's loss after its end, with room to spare.
constexpr double replay_margin_seconds = 10;

// Audio kept for replays: a drift replay and a relock replay both decode a
// whole reception again, so a robust receiver that makes either keeps the
// longest transmission `chorus send` makes at its bit rate.
double memory_seconds(const ModemSettings &s, const AcquisitionOptions &o) {
    if (!s.robust || !(o.correct_drift || o.relock)) return o.memory_seconds;
    return std::max(o.memory_seconds,
                    robust::longest_send_seconds(s.bitrate) + replay_margin_seconds);
}

// The demodulator of a relock replay: robust mode locking at the other
// threshold, unless the user set one.
std::optional<ModemParams> relock_setting(const ModemParams &params,
                                          const AcquisitionOptions &options) {
    if (!params.robust || !options.relock || params.values[ModemParams::prelen])
        return std::nullopt;
    ModemParams p = params;
    p.values[ModemParams::prelen] = std::to_string(relock_votes);
    return p;
}

void add(hdlc::Counts &to, const hdlc::Counts &c) {
    to.good += c.good;
    to.bad += c.bad;
    to.aborted += c.aborted;
}

}  // namespace

Acquisition::Acquisition(const Plugin &plugin, const ModemParams &params, unsigned rate,
                         Receiver::Handlers handlers, std::size_t max_payload,
                         AcquisitionOptions options)
    : plugin_(plugin),
      params_(params),
      relock_params_(relock_setting(params, options)),
      rate_(rate),
      handlers_(std::move(handlers)),
      max_payload_(max_payload),
      options_(options),
      settings_(ModemSettings::receiver(params)),
      meter_(rate, settings_.symbol_rate(), drift_setup(params)),
      ring_(static_cast<std::size_t>(std::max(
          1.0, std::ceil(memory_seconds(settings_, options) * static_cast<double>(rate))))) {
    start_receiver(0);
}

Acquisition::~Acquisition() = default;

hdlc::Counts Acquisition::frame_counts() const {
    hdlc::Counts c = retired_;
    add(c, rx_->frame_counts());
    c.good -= repeated_;
    return c;
}

void Acquisition::start_receiver(uint64_t from) {
    const unsigned gen = ++generation_;
    Receiver::Handlers h{[this, gen](std::span<const uint8_t> p, double t) {
                             if (gen == generation_) on_frame(p, t);
                         },
                         [this, gen](Receiver::Event e, const ReceptionReport &r) {
                             if (gen == generation_) on_event(e, r);
                         },
                         [this, gen](int level, std::string_view line, double t) {
                             if (gen == generation_) on_log(level, line, t);
                         }};
    // A reception decoded again for its clock figure has had its bytes
    // passed on once already.
    if (handlers_.bytes)
        h.bytes = [this, gen](std::span<const uint8_t> b) {
            if (gen == generation_ && !replayed_) handlers_.bytes(b);
        };
    rx_ = std::make_unique<Receiver>(plugin_, params_, rate_, std::move(h), max_payload_);
    origin_ = from;
    rx_fed_ = 0;
    receiving_ = locked_ = false;
    segment_raw_ = from;
    segment_fed_ = 0;
    applied_ppm_ = wanted_ppm();
    corrector_ = applied_ppm_ != 0 ? std::make_unique<ClockCorrector>(applied_ppm_) : nullptr;
}

double Acquisition::wanted_ppm() const {
    if (!options_.correct_drift) return 0;
    const auto ppm = meter_.ppm();
    if (!ppm || std::fabs(*ppm) < engage_ppm) return 0;
    return *ppm;
}

// Only between receptions: a demodulator that has set its symbol timing
// must not see the resampler's delay come or go.
void Acquisition::retune() {
    if (rx_->in_reception()) return;
    const double want = wanted_ppm();
    if (want == applied_ppm_ ||
        (want != 0 && applied_ppm_ != 0 && std::fabs(want - applied_ppm_) < retune_ppm))
        return;
    segment_raw_ = taken_;
    segment_fed_ = rx_fed_;
    applied_ppm_ = want;
    corrector_ = want != 0 ? std::make_unique<ClockCorrector>(want) : nullptr;
}

void Acquisition::push(std::span<const int16_t> raw) {
    std::span<const int16_t> out = raw;
    if (corrector_) {
        corrected_.clear();
        corrector_->process(raw, corrected_);
        out = corrected_;
    }
    // In blocks, so that a restart asked for by an event is made before the
    // retired demodulator sees more.
    while (!out.empty() && !pending_) {
        const std::size_t n = std::min(out.size(), feed_block);
        rx_->feed(out.first(n));
        rx_fed_ += n;
        out = out.subspan(n);
    }
}

void Acquisition::feed(std::span<const int16_t> samples) {
    while (!samples.empty()) {
        const std::size_t n = std::min(samples.size(), feed_block);
        const auto block = samples.first(n);
        meter_.observe(block, locked_);
        for (std::size_t i = 0; i < n; ++i) ring_[(taken_ + i) % ring_.size()] = block[i];
        retune();
        taken_ += n;
        push(block);
        restart_pending();
        if (relock_ && taken_ > relock_fed_) {
            // What it has not had yet (a replay begun in this block took it
            // from memory).
            relock_->feed(block.last(
                static_cast<std::size_t>(std::min<uint64_t>(taken_ - relock_fed_, block.size()))));
            relock_fed_ = taken_;
            if (relock_->done()) end_relock(false);
            restart_pending();
        }
        samples = samples.subspan(n);
    }
}

void Acquisition::finish() {
    // A reception that the end of the audio closes can start a relock
    // replay, and its end a replay of a false start.
    if (relock_) end_relock(false);
    rx_->finish();
    for (int i = 0; (pending_ || relock_) && i < max_restarts; ++i) {
        if (relock_) end_relock(false);
        restart_pending();
        rx_->finish();
    }
    if (relock_) end_relock(false);
    pending_.reset();
}

void Acquisition::restart_pending() {
    for (int i = 0; pending_ && i < max_restarts; ++i) {
        const Pending p = *pending_;
        pending_.reset();
        if (p.why == Restart::timeout) {
            add(retired_, rx_->frame_counts());
            ++timeout_replays_;
        } else {
            // The replay decodes this reception again: of what the retired
            // demodulator found in it, the frames it delivered stay counted
            // (the new one's copies of them are not counted again).
            add(retired_, counts_at_start_);
            retired_.good += duplicates_.size();
            ++drift_replays_;
        }
        restart(p.from);
    }
    pending_.reset();
}

void Acquisition::restart(uint64_t from) {
    from = std::max(from, kept_from());
    start_receiver(from);
    for (uint64_t pos = from; pos < taken_ && !pending_;) {
        const std::size_t at = static_cast<std::size_t>(pos % ring_.size());
        const std::size_t n = static_cast<std::size_t>(
            std::min<uint64_t>({taken_ - pos, ring_.size() - at, feed_block}));
        push(std::span<const int16_t>(ring_.data() + at, n));
        pos += n;
    }
}

uint64_t Acquisition::kept_from() const {
    return taken_ > ring_.size() ? taken_ - ring_.size() : 0;
}

double Acquisition::raw_seconds(double receiver_seconds) const {
    const double since = receiver_seconds - static_cast<double>(segment_fed_) / rate_;
    return static_cast<double>(segment_raw_) / rate_ + since * (1.0 + applied_ppm_ * 1e-6);
}

uint64_t Acquisition::raw_sample(double receiver_seconds) const {
    const double s = std::max(0.0, std::round(raw_seconds(receiver_seconds) * rate_));
    return std::min(static_cast<uint64_t>(s), taken_);
}

void Acquisition::begin_reception(double found_at) {
    receiving_ = true;
    reception_start_ = raw_sample(found_at);
    reception_ppm_ = applied_ppm_;
    counts_at_start_ = rx_->frame_counts();
    delivered_.clear();
    replayed_ = duplicate(raw_seconds(found_at));
    if (!replayed_) {
        replay_until_ = -1;
        duplicates_.clear();
    }
}

bool Acquisition::false_start_replay_due() const {
    return options_.retry_timeouts && reception_start_ > origin_ && reception_start_ >= kept_from();
}

bool Acquisition::drift_replay_due() const {
    if (!options_.correct_drift || replayed_) return false;
    const auto ppm = meter_.ppm();
    if (!ppm) return false;
    const double want = std::fabs(*ppm) < engage_ppm ? 0 : *ppm;
    return std::fabs(want - reception_ppm_) >= replay_ppm && reception_start_ >= kept_from();
}

// A robust transmission that brought bad frames or none; without its header
// read, a lock that no other setting decoded either (a robust receiver
// locks on every setting's transmissions). Once per reception, not for a
// replay's, and only with the reception's tune phase still in memory; a
// reception that ends while the last one's replay runs was found by the
// demodulator in use alone.
bool Acquisition::relock_due(const ReceptionReport &report) const {
    if (!relock_params_ || relock_ || replayed_ || !report.locked || replay_start() < kept_from())
        return false;
    if (report.robust_rate) return report.frames_good == 0 || report.frames_bad > 0;
    return report.frames_good == 0 && !(options_.others_decoded && options_.others_decoded());
}

// A robust preamble search that timed out: under fading the preamble's
// reversals often fall short of the votes at one placing of the
// demodulator's internal frames and reach them at another, so the search
// is made again by the relock replay's demodulators, at robust mode's own
// threshold (measured on poor fading at 7 to 14 dB, 200 transmissions of
// 29 s: 6 whose search timed out after tune tones at 11 to 23 dB, 5 of them
// decoded whole this way).
bool Acquisition::research_due() const {
    return relock_params_ && !relock_ && !replayed_ && replay_start() >= kept_from();
}

uint64_t Acquisition::replay_start() const {
    const auto lead = static_cast<uint64_t>(
        std::lround((settings_.tunelen + settings_.prelen + replay_lead_symbols) /
                    settings_.symbol_rate() * rate_));
    return std::max(
        {reception_start_ > lead ? reception_start_ - lead : 0, previous_end_, origin_});
}

// Its own demodulator takes the kept audio from before the reception's tune
// tones, and the live audio from then on; the one in use goes on as if
// nothing happened. The reception is reported once the replay is over.
void Acquisition::start_relock(const ReceptionReport &report, const ModemParams &params) {
    const uint64_t from = replay_start();
    relock_report_ = report;
    relock_ = std::make_unique<RelockReplay>(
        plugin_, params, rate_, max_payload_, static_cast<double>(from) / rate_, report.lost_at,
        applied_ppm_, delivered_, [this](std::span<const uint8_t> p, double t) {
            if (handlers_.frame) handlers_.frame(p, t);
        });
    for (uint64_t pos = from; pos < taken_ && !relock_->done();) {
        const std::size_t at = static_cast<std::size_t>(pos % ring_.size());
        const std::size_t n = static_cast<std::size_t>(
            std::min<uint64_t>({taken_ - pos, ring_.size() - at, feed_block}));
        relock_->feed(std::span<const int16_t>(ring_.data() + at, n));
        pos += n;
    }
    relock_fed_ = taken_;
}

void Acquisition::end_relock(bool next_found) {
    relock_->finish();
    ReceptionReport r = *relock_report_;
    // A search made again that found the transmission: the report of the
    // replay's reception (the time-out had none), with the frames it added.
    if (r.timed_out && relock_->added() > 0 && relock_->best()) {
        r = *relock_->best();
        r.frames_good = 0;
    }
    r.frames_good += relock_->added();
    retired_.good += relock_->added();
    relock_.reset();
    relock_report_.reset();
    // Still nothing: perhaps a false start after all (see on_event), unless
    // the demodulator in use is on to something since.
    if (r.frames_good == 0 && !next_found && !receiving_ && false_start_replay_due())
        pending_ = Pending{Restart::timeout, reception_start_};
    // A search that timed out (told then) and found nothing again is no
    // news; one that found the transmission is a reception after all.
    if (r.timed_out && r.frames_good == 0) return;
    r.timed_out = false;
    if (handlers_.event) handlers_.event(Receiver::Event::lost, r);
}

void Acquisition::on_frame(std::span<const uint8_t> payload, double t) {
    const auto same = [payload](const std::vector<uint8_t> &d) {
        return std::equal(d.begin(), d.end(), payload.begin(), payload.end());
    };
    if (auto it = std::find_if(duplicates_.begin(), duplicates_.end(), same);
        it != duplicates_.end()) {
        duplicates_.erase(it);
        ++repeated_;
        return;
    }
    delivered_.emplace_back(payload.begin(), payload.end());
    if (handlers_.frame) handlers_.frame(payload, raw_seconds(t));
}

void Acquisition::on_event(Receiver::Event e, const ReceptionReport &report) {
    ReceptionReport r = report;
    bool research = false;
    for (double *t : {&r.found_at, &r.locked_at, &r.lost_at, &r.data_end_at})
        if (*t >= 0) *t = raw_seconds(*t);
    // A lock on the next transmission ends the replay of the last one (tune
    // tones found in its data do not).
    if (relock_ && e == Receiver::Event::locked) end_relock(true);
    if (!receiving_ && (e == Receiver::Event::found || e == Receiver::Event::locked))
        begin_reception(report.found_at);
    const bool repeat = replayed_ && duplicate(e == Receiver::Event::found    ? r.found_at
                                               : e == Receiver::Event::locked ? r.locked_at
                                                                              : r.lost_at);
    switch (e) {
        case Receiver::Event::found:
            break;
        case Receiver::Event::locked:
            locked_ = true;
            meter_.new_reception();
            break;
        case Receiver::Event::timeout:
            receiving_ = locked_ = false;
            research = research_due();
            if (!research && false_start_replay_due())
                pending_ = Pending{Restart::timeout, reception_start_};
            break;
        case Receiver::Event::lost:
            receiving_ = locked_ = false;
            // A reception at the wrong clock rate is decoded again at the
            // right one first (drift_replay_due): that replay's own
            // reception is not relocked.
            if (!drift_replay_due() && relock_due(report)) {
                start_relock(r, *relock_params_);
                previous_end_ = raw_sample(report.lost_at);
                if (relock_->done()) end_relock(false);
                return;  // reported once the replay is over
            }
            // Tune tones found in noise can also end in a lock on the real
            // preamble at a wrong frequency (a whole tone spacing off): a
            // reception without one good frame is treated as a false start.
            if (report.frames_good == 0 && false_start_replay_due()) {
                pending_ = Pending{Restart::timeout, reception_start_};
            } else if (drift_replay_due()) {
                pending_ = Pending{Restart::drift, std::max(replay_start(), kept_from())};
                duplicates_ = std::move(delivered_);
                delivered_.clear();
                replay_until_ = r.lost_at;
                return;  // reported once the replay has decoded it
            } else {
                previous_end_ = raw_sample(report.lost_at);
            }
            break;
    }
    if (e == Receiver::Event::lost || e == Receiver::Event::timeout) {
        if (replayed_) {
            replay_until_ = -1;
            duplicates_.clear();
        }
        if (e == Receiver::Event::timeout && repeat) return;
    } else if (repeat) {
        return;
    }
    if (handlers_.event) handlers_.event(e, r);
    // The time-out is told as it came; the search made again reports a
    // reception only if it finds one.
    if (research) {
        start_relock(r, params_);
        previous_end_ = raw_sample(report.lost_at);
        if (relock_->done()) end_relock(false);
    }
}

// A replay's lines are passed on too: the demodulator did decode that audio
// again, and its figures for the reception are the ones that count.
void Acquisition::on_log(int level, std::string_view line, double t) {
    if (handlers_.log) handlers_.log(level, line, raw_seconds(t));
}

}  // namespace chorus
