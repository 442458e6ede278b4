#include "modem/modem.h"
#include "robust/carrierhold.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "base/error.h"
#include "base/textformat.h"

namespace chorus {

namespace {

using waveform::max_rate;
using waveform::min_rate;
// Samples per demodulator call: bounds the time resolution of events to
// 32 ms at 8000 Hz.
constexpr std::size_t feed_block = 256;

void check_rate(unsigned rate) {
    if (rate < min_rate || rate > max_rate)
        throw Error("sample rate " + std::to_string(rate) +
                    " Hz is outside what the plug-in accepts (" + std::to_string(min_rate) + ".." +
                    std::to_string(max_rate) + " Hz)");
}

}  // namespace

std::string Snr::text(int decimals) const {
    switch (kind) {
        case Kind::no_noise:
            return decimals > 0 ? ">99." + std::string(static_cast<std::size_t>(decimals), '9')
                                : ">99";
        case Kind::no_power:
            return "--";
        case Kind::measured:
            break;
    }
    return fixed(db, decimals);
}

double Snr::rank() const {
    if (kind == Kind::no_noise) return std::numeric_limits<double>::infinity();
    if (kind == Kind::no_power) return -std::numeric_limits<double>::infinity();
    return db;
}

// ---------------------------------------------------------------- transmitter

Transmitter::Transmitter(const Plugin &plugin, const ModemParams &params, unsigned rate)
    : plugin_(plugin), settings_(ModemSettings::transmitter(params)), robust_(params.robust) {
    // The strings point into the effective values: keep them alive.
    const ModemParams effective = params.effective();
    const ParamStrings strings(effective);
    int preferred = 0;
    state_ = plugin_.api().modconfig(&preferred, strings.ptr);
    if (!state_) throw Error("the plug-in could not create a modulator (out of memory)");
    preferred_ = static_cast<unsigned>(preferred);
    rate_ = rate ? rate : preferred_;
    try {
        check_rate(rate_);
        check_rate(preferred_);
        filter_.emplace(settings_, preferred_, rate_);
    } catch (...) {
        plugin_.api().modkill(state_);
        throw;
    }
    plugin_.api().modsetcallbacks(state_, &Transmitter::txread, this);
    // The plug-in modulates at its own rate; the filter converts.
    plugin_.api().modinit(state_, preferred_);
}

Transmitter::~Transmitter() {
    plugin_.api().modkill(state_);
}

int Transmitter::txread(void *user, unsigned char *buf, int len) {
    auto *self = static_cast<Transmitter *>(user);
    if (len < 1 || self->next_ >= self->pending_.size()) return 0;
    buf[0] = self->pending_[self->next_++];
    return 1;
}

uint64_t Transmitter::transmit(std::span<const uint8_t> bytes,
                               const std::function<void(std::span<const int16_t>)> &out) {
    // A plug-in that never ends a transmission must not hang the host: allow
    // twice the symbols the transmission should take.
    const uint64_t expected = settings_.transmission_symbols(bytes.size());
    std::vector<uint8_t> coded;
    if (robust_) {
        coded = robust::encode_transmission(*robust_, bytes);
        bytes = coded;
    }
    pending_ = bytes;
    next_ = 0;
    std::vector<int16_t> hop(settings_.hop_buffer(preferred_));
    uint64_t made = 0;
    for (uint64_t calls = 0;; ++calls) {
        if (calls > 2 * expected + 16) {
            filter_->end([](std::span<const int16_t>) {});
            throw Error("the plug-in did not end the transmission");
        }
        const int n =
            plugin_.api().modmodulate(state_, hop.data(), static_cast<unsigned>(hop.size()));
        if (n <= 0) break;
        filter_->push(std::span<const int16_t>(hop.data(), static_cast<std::size_t>(n)), out);
        made += static_cast<uint64_t>(n);
    }
    pending_ = {};
    const uint64_t total = filter_->end(out);
    if (made == 0) throw Error("the plug-in produced no audio");
    return total;
}

// ------------------------------------------------------------------ receiver

Receiver::Receiver(const Plugin &plugin, const ModemParams &params, unsigned rate,
                   Handlers handlers, std::size_t max_payload)
    : plugin_(plugin),
      rate_(rate),
      settings_(ModemSettings::receiver(params)),
      handlers_(std::move(handlers)),
      decoder_(max_payload),
      robust_(params.robust) {
    check_rate(rate);
    if (robust_ && !plugin_.api().demodsetreporter)
        throw Error("this plug-in does not report symbol phasors, which robust mode decodes");
    sink_ = [this](int level, std::string_view text) { line(level, text); };
    // The strings point into the effective values: keep them alive.
    ModemParams effective = params.effective();
    if (robust_ && !effective.values[ModemParams::prelen])
        effective.values[ModemParams::prelen] = std::to_string(robust::lock_votes);
    const ParamStrings strings(effective);
    int preferred = 0;
    state_ = plugin_.api().demodconfig(&preferred, strings.ptr);
    if (!state_) throw Error("the plug-in could not create a demodulator (out of memory)");
    plugin_.api().demodsetcallbacks(state_, &Receiver::rxstate, &Receiver::rxwrite, this);
    // Without the report extension the receiver still delivers frames; its
    // link reports then carry times and frame counts only.
    if (plugin_.api().demodsetreporter) {
        unsigned mask =
            CHORUS_REPORT_BIT(CHORUS_REPORT_TUNE) | CHORUS_REPORT_BIT(CHORUS_REPORT_LOCK) |
            CHORUS_REPORT_BIT(CHORUS_REPORT_LOST) | CHORUS_REPORT_BIT(CHORUS_REPORT_TIMEOUT);
        if (handlers_.symbol || robust_) mask |= CHORUS_REPORT_BIT(CHORUS_REPORT_SYMBOL);
        // The block code's corrections per code word, to count those on
        // the frames alone.
        if (!robust_) mask |= CHORUS_REPORT_BIT(CHORUS_REPORT_WORDS);
        // Robust mode decides over more than two symbols where the plug-in
        // reports the tone values too.
        if (robust_) mask |= CHORUS_REPORT_BIT(CHORUS_REPORT_TONES);
        plugin_.api().demodsetreporter(state_, &Receiver::reporter, mask, this);
    }
    // A frame of the longest payload, stuffed at worst (a 0 after every five
    // bits), and its flag, in symbols.
    const std::size_t frame_bits = (max_payload + 2) * 8 * 6 / 5 + 8;
    max_frame_symbols_ = frame_bits / settings_.bits_per_symbol() + 2;
    int bitrate = 0;
    LogScope scope(sink_);
    plugin_.api().demodinit(state_, rate_, &bitrate);
}

Receiver::~Receiver() {
    plugin_.api().demodkill(state_);
}

double Receiver::time() const {
    return static_cast<double>(fed_) / rate_;
}

void Receiver::feed(std::span<const int16_t> samples) {
    LogScope scope(sink_);
    while (!samples.empty()) {
        const std::size_t n = std::min(samples.size(), feed_block);
        plugin_.api().demoddemodulate(state_, samples.data(), static_cast<int>(n));
        fed_ += n;
        samples = samples.subspan(n);
    }
}

void Receiver::finish() {
    // Two seconds of silence let a reception in progress end the way it ends
    // on the air: the receiver loses the carrier and reports.
    const std::vector<int16_t> quiet(feed_block, 0);
    const uint64_t limit = fed_ + 2ull * rate_;
    while (active_ && fed_ < limit) feed(quiet);
    if (active_) close_reception(report_.locked ? Event::lost : Event::timeout);
}

int Receiver::rxstate(void *user, int state) {
    auto *self = static_cast<Receiver *>(user);
    if (state == 0) {
        if (self->active_)
            self->close_reception(self->report_.locked ? Event::lost : Event::timeout);
        return 0;
    }
    if (!self->active_) {
        self->active_ = true;
        self->report_ = ReceptionReport{};
        self->report_.found_at = self->time();
        self->at_start_ = self->decoder_.counts();
        self->decoder_.reset();
        // Without a tune phase the first state 1 is the preamble lock.
        if (self->settings_.tunelen == 0) {
            self->report_.locked = true;
            self->report_.locked_at = self->time();
        }
    } else {
        self->report_.locked = true;
        self->report_.locked_at = self->time();
        self->decoder_.reset();
    }
    // Code words are counted from the lock.
    self->before_data_.clear();
    self->in_data_ = self->frame_ended_ = false;
    self->data_fec_ = {};
    self->data_words_ = 0;
    // The data symbols are numbered from the lock: a new soft decoder, and
    // the carrier held through fades until it has what it needs.
    if (self->robust_ && self->report_.locked) {
        self->soft_ended_ = false;
        self->soft_.emplace(self->settings_.bitrate,
                            [self](std::span<const uint8_t> bytes) { self->deliver(bytes); });
        self->soft_->set_check([self](std::span<const uint8_t> bytes) {
            const hdlc::StretchVerdict v = hdlc::judge_stretch(self->decoder_, bytes);
            return chorus::BlockVerdict{v.framed, v.unframed};
        });
        self->hold_carrier(robust::lock_carrier_hold_seconds);
    }
    return 0;
}

void Receiver::hold_carrier(double seconds) {
    if (plugin_.api().demodsetcarrierhold) plugin_.api().demodsetcarrierhold(state_, seconds);
}

void Receiver::abandon_robust_search() {
    if (!soft_ || soft_->synced() || soft_->done()) return;
    soft_->abandon_search();
    hold_carrier(0);
}

void Receiver::deliver(std::span<const uint8_t> bytes) {
    if (handlers_.bytes) handlers_.bytes(bytes);
    decoder_.feed(bytes, [this](std::span<const uint8_t> payload) {
        report_.data_end_at = time();
        frame_ended_ = true;
        if (!in_data_) {
            // The data began with this frame: its code words from the symbol
            // that delivered its first bit, and the one before (whose last
            // bits may have come with the next symbol's byte).
            const uint64_t start = decoder_.frame_start();
            auto first =
                std::find_if(before_data_.begin(), before_data_.end(),
                             [start](const SymbolWords &w) { return w.bits_after > start; });
            if (first != before_data_.begin()) --first;
            for (auto w = first; w != before_data_.end(); ++w) add_words(*w);
            before_data_.clear();
            in_data_ = true;
        }
        if (handlers_.frame) handlers_.frame(payload, time());
    });
}

void Receiver::add_words(const SymbolWords &w) {
    if (!w.counted) return;
    for (const uint32_t c : w.corrected)
        for (std::size_t t = 0; t < data_fec_.size(); ++t)
            data_fec_[t] += static_cast<int>((c >> t) & 1u);
    data_words_ += 2;
}

// The plug-in's rule: words of symbols it counted. Until the first frame the
// words are kept (it may have begun in them); from then on they are counted,
// and the count stands as of the last frame's end.
void Receiver::count_words(const chorus_report &r) {
    const SymbolWords w{
        decoder_.bits(), {r.u.words.corrected[0], r.u.words.corrected[1]}, r.u.words.counted != 0};
    report_.data_words = std::max(report_.data_words, 0);
    if (in_data_) {
        add_words(w);
    } else {
        before_data_.push_back(w);
        if (before_data_.size() > max_frame_symbols_) before_data_.pop_front();
    }
    if (!frame_ended_) return;
    frame_ended_ = false;
    report_.data_fec_per_tone.assign(data_fec_.begin(), data_fec_.end());
    report_.data_words = data_words_;
}

int Receiver::rxwrite(void *user, const unsigned char *buf, int count) {
    auto *self = static_cast<Receiver *>(user);
    if (count < 1 || self->robust_) return 0;
    self->deliver(std::span<const uint8_t>(buf, static_cast<std::size_t>(count)));
    return 0;
}

void Receiver::close_reception(Event e) {
    // What the soft decoder still holds belongs to this reception.
    if (soft_) {
        soft_->end();
        report_.robust_rate = soft_->rate();
        soft_.reset();
        hold_carrier(0);
    }
    active_ = false;
    if (report_.lost_at < 0) report_.lost_at = time();  // no report: cut short
    report_.data_fec_total = 0;
    for (const int v : report_.data_fec_per_tone) report_.data_fec_total += v;
    report_.timed_out = e == Event::timeout;
    report_.frames_good = decoder_.counts().good - at_start_.good;
    report_.frames_bad = decoder_.counts().bad - at_start_.bad;
    decoder_.reset();
    if (handlers_.event) handlers_.event(e, report_);
}

void Receiver::line(int level, std::string_view text) {
    if (handlers_.log) handlers_.log(level, text, time());
    if (active_) report_.lines.emplace_back(text);
}

void Receiver::reporter(void *user, const chorus_report *report) {
    static_cast<Receiver *>(user)->take(*report);
}

Snr snr_from(const chorus_snr &s) {
    switch (s.kind) {
        case CHORUS_SNR_MEASURED:
            return {Snr::Kind::measured, s.db};
        case CHORUS_SNR_NO_NOISE:
            return {Snr::Kind::no_noise, 0};
        default:
            return {Snr::Kind::no_power, 0};
    }
}

// A data symbol: to the robust decoder (which may hold or release the
// carrier) and to whoever watches the symbols.
void Receiver::take_symbol(const chorus_report &r, double t) {
    if (soft_) {
        SymbolPhasors p;
        std::copy_n(r.u.symbol.re, p.re.size(), p.re.begin());
        std::copy_n(r.u.symbol.im, p.im.size(), p.im.begin());
        const bool synced = soft_->synced();
        soft_->symbol(r.u.symbol.index, p);
        // The rest of the reception is noise or the plug-in's tail.
        if (soft_->done())
            hold_carrier(0);
        else if (!synced && soft_->synced())
            hold_carrier(robust::hold_for_rest(*soft_, r.u.symbol.index, settings_.symbol_rate()));
        // With its header read, the transmission's data end there,
        // whether its frames came through or not.
        if (soft_->done() && soft_->synced() && !soft_ended_) {
            soft_ended_ = true;
            report_.data_end_at = std::max(report_.data_end_at, t);
        }
    }
    if (handlers_.symbol) {
        Phasors z;
        for (std::size_t i = 0; i < z.size(); ++i) z[i] = {r.u.symbol.re[i], r.u.symbol.im[i]};
        handlers_.symbol(r.u.symbol.index, t, z);
    }
}

// The plug-in reports the correction it applies; the report keeps the
// signal's offset, the opposite.
void Receiver::take(const chorus_report &r) {
    const double t = static_cast<double>(r.sample) / rate_;
    switch (r.kind) {
        case CHORUS_REPORT_SYMBOL:
            take_symbol(r, t);
            return;
        case CHORUS_REPORT_WORDS:
            if (active_ && !robust_) count_words(r);
            return;
        case CHORUS_REPORT_TONES:
            if (soft_) {
                ToneValues v;
                for (std::size_t i = 0; i < v.v.size(); ++i)
                    v.v[i] = {r.u.tones.re[i], r.u.tones.im[i]};
                soft_->tones(r.u.tones.index, r.u.tones.reference != 0, v);
            }
            return;
        case CHORUS_REPORT_TUNE:
            if (!active_) return;
            report_.found_at = t;
            report_.tune_offset_hz.clear();
            report_.tune_snr.clear();
            for (int i = 0; i < CHORUS_TUNE_TONES; ++i) {
                report_.tune_offset_hz.push_back(-double{r.u.tune.offset_hz[i]});
                report_.tune_snr.push_back(snr_from(r.u.tune.snr[i]));
            }
            if (handlers_.event) handlers_.event(Event::found, report_);
            return;
        case CHORUS_REPORT_LOCK:
            if (!active_) return;
            report_.locked_at = t;
            report_.lock_offset_hz = -double{r.u.lock.offset_hz};
            if (handlers_.event) handlers_.event(Event::locked, report_);
            return;
        case CHORUS_REPORT_LOST:
            if (!active_) return;
            report_.lost_at = t;
            report_.lost_offset_hz = -double{r.u.lost.offset_hz};
            // In robust mode the plug-in runs without its block code: its
            // word counts would only say that nothing was corrected.
            if (!robust_) {
                report_.fec_per_tone.assign(std::begin(r.u.lost.fec_per_tone),
                                            std::end(r.u.lost.fec_per_tone));
                report_.fec_total = r.u.lost.fec_total;
                report_.words = r.u.lost.words;
            }
            report_.snr.clear();
            for (const chorus_snr &v : r.u.lost.snr) report_.snr.push_back(snr_from(v));
            return;
        case CHORUS_REPORT_TIMEOUT:
            if (!active_) return;
            report_.lost_at = t;
            report_.timed_out = true;
            return;
        default:
            return;
    }
}

}  // namespace chorus
