/*
 * Runs the plug-in's modulator and demodulator and turns what they report into audio, frames and
 * link reports. Parameters arrive as optional strings and are converted to ModemSettings by the
 * plug-in's rules, so that estimates and warnings match what it will really do. Transmitter lets
 * the plug-in pull bytes through txread and passes on each piece of audio. Receiver pushes samples
 * in; during those calls the plug-in calls back with states, bytes, symbols and log lines, from
 * which the report of the current reception is built. In robust mode the bytes come from the soft
 * decoder instead of the plug-in's own output.
 */
#include "modem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace chorus {

namespace {

// The plug-in's factor 16/15 as the float it uses.
constexpr double rate_factor = 1.0666667222976685;
constexpr unsigned min_rate = 1000;
// hop_buffer is sized for this rate at the lowest bitrate (11536 samples), so raising it means
// checking that buffer too.
constexpr unsigned max_rate = 384000;
// Large enough for one symbol hop at any accepted rate (bufsize is about
// 32 x rate / (bitrate x 16/15) + 16: 4624 at 384 kHz and 2500 bit/s,
// 11536 at 1000 bit/s).
constexpr std::size_t hop_buffer = 16384;
// Samples per demodulator call: bounds the time resolution of events to
// 32 ms at 8000 Hz.
constexpr std::size_t feed_block = 256;

// The plug-in's conversion: unsigned, automatic base, a minus sign negates
// modulo 2^32, saturating at 2^32 - 1.
uint32_t convert(const std::optional<std::string> &text, uint32_t fallback) {
    // The fallback stands only for an absent value; text without digits gives 0. "0x20" gives 32,
    // "010" is octal and gives 8, and "-1" gives 4294967295.
    if (!text) return fallback;
    const char *s = text->c_str();
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    errno = 0;
    unsigned long long v = std::strtoull(s, nullptr, 0);
    // strtoull accepts a sign of its own: for "--5" it returns 2^64 - 5, which the next line would
    // saturate instead of reading as no digits.
    if (*s == '-' || *s == '+') v = 0;  // a second sign: no digits
    // ERANGE covers values beyond 64 bits, the comparison those between 32 and 64. Saturation
    // comes before negation, so "-4294967296" ends up as 1.
    if (errno == ERANGE || v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    auto r = static_cast<uint32_t>(v);
    return negative ? static_cast<uint32_t>(0u - r) : r;
}

// A negative text has already wrapped to a large number here, so it lands on the upper limit: a
// bitrate of "-1" becomes 5000.
unsigned limit_unsigned(uint32_t v, unsigned lo, unsigned hi) {
    return std::clamp<unsigned>(v, lo, hi);
}

// Read as signed, a wrapped negative is negative again and lands on the lower limit: a depth of
// "-1" becomes 0, not 16.
int limit_signed(uint32_t v, int lo, int hi) {
    return std::clamp(static_cast<int32_t>(v), lo, hi);
}

// effective() comes first, so a robust mode's fixed values replace the defaults given here, and a
// conflicting explicit value throws before anything is converted.
ModemSettings settings_of(const ModemParams &given, bool transmit) {
    const ModemParams p = given.effective();
    ModemSettings s;
    s.robust = p.robust;
    s.bitrate = limit_unsigned(convert(p.values[ModemParams::bitrate], 2500), 1000, 5000);
    s.depth = limit_signed(convert(p.values[ModemParams::depth], 8), 0, 16);
    s.fectype = limit_signed(convert(p.values[ModemParams::fectype], 3), 0, 3);
    if (transmit) {
        // Only an upper limit applies: 0 stays 0, and "-1" becomes 64. The transmit limits for
        // tunelen and prelen are twice the receive ones.
        s.tunelen = std::min(convert(p.values[ModemParams::tunelen], 32), 64u);
        s.prelen = limit_unsigned(convert(p.values[ModemParams::prelen], 32), 16, 64);
    } else {
        s.tunelen = std::min(convert(p.values[ModemParams::tunelen], 16), 32u);
        s.prelen = limit_unsigned(convert(p.values[ModemParams::prelen], 16), 8, 32);
    }
    return s;
}

// The five strings for the config functions; null selects the default.
struct ParamArray {
    explicit ParamArray(const ModemParams &p) {
        for (std::size_t i = 0; i < ModemParams::count; ++i)
            ptr[i] = p.values[i] ? p.values[i]->c_str() : nullptr;
    }
    const char *ptr[ModemParams::count];
};

void check_rate(unsigned rate) {
    if (rate < min_rate || rate > max_rate)
        throw std::runtime_error(
            "sample rate " + std::to_string(rate) + " Hz is outside what the plug-in accepts (" +
            std::to_string(min_rate) + ".." + std::to_string(max_rate) + " Hz)");
}

// For each occurrence of unit, walks back to the nearest space, slash or colon and parses from
// there: "-3.5Hz/12dB" with "Hz" gives -3.5. The number must touch its unit, as a space between
// them would start the parse at the unit and give 0.
std::vector<double> numbers_before(std::string_view text, std::string_view unit) {
    std::vector<double> out;
    std::string s(text);
    std::size_t pos = 0;
    while ((pos = s.find(unit, pos)) != std::string::npos) {
        std::size_t start = pos;
        while (start > 0 && s[start - 1] != ' ' && s[start - 1] != '/' && s[start - 1] != ':')
            --start;
        out.push_back(std::strtod(s.c_str() + start, nullptr));
        pos += unit.size();
    }
    return out;
}

}  // namespace

// A robust mode fixes bitrate, fectype and depth and leaves tunelen and prelen as given. An
// explicit value passes when it converts to the same number, so "0x0" is accepted for a depth of
// 0.
ModemParams ModemParams::effective() const {
    if (!robust) return *this;
    ModemParams p = *this;
    auto force = [&p](Item item, unsigned want) {
        auto &v = p.values[item];
        if (v && convert(v, want) != want)
            throw std::runtime_error(std::string("mode ") + p.robust->name + " runs with " +
                                     names[item] + " " + std::to_string(want) + ", not " + *v);
        // Written out even when absent, because otherwise the ordinary defaults (bitrate 2500,
        // fectype 3, depth 8) would apply.
        v = std::to_string(want);
    };
    force(bitrate, robust->bitrate);
    force(fectype, 0);
    force(depth, 0);
    return p;
}

ModemSettings ModemSettings::transmitter(const ModemParams &p) {
    return settings_of(p, true);
}
ModemSettings ModemSettings::receiver(const ModemParams &p) {
    return settings_of(p, false);
}

// The clamp keeps the index inside the table for settings whose fields were not filled by
// settings_of.
unsigned ModemSettings::wordbits() const {
    static constexpr unsigned bits[4] = {15, 11, 7, 5};
    return bits[std::clamp(fectype, 0, 3)];
}

// At 2500 bit/s this is 2666.67 / 32, about 83.3 symbols a second.
double ModemSettings::symbol_rate() const {
    return bitrate * rate_factor / 32.0;
}

// With tunelen 32, prelen 32 and depth 8, flush is 121 / 2 + 1 = 61 and the sum is 32 + 32 + 2 +
// 61 + 16 + 3 = 146. transmit() builds its runaway limit on this figure, so too low a value could
// cut off good transmissions.
unsigned ModemSettings::overhead_symbols() const {
    const unsigned flush = (static_cast<unsigned>(depth) * 15 + 1) / 2 + 1;
    return std::max(tunelen, 1u) + prelen + 2 + flush + 16 + 3;
}

// 2500 bit/s gives 8000 Hz; adding 0.5 rounds to the nearest integer.
unsigned ModemSettings::preferred_rate() const {
    return static_cast<unsigned>(bitrate * rate_factor * 3 + 0.5);
}

std::vector<std::string> compatibility_warnings(const ModemSettings &tx, const ModemSettings &rx) {
    std::vector<std::string> out;
    auto say = [&out](std::string s) { out.push_back(std::move(s)); };
    if (tx.bitrate != rx.bitrate || tx.fectype != rx.fectype || tx.depth != rx.depth)
        say("bitrate, fectype and depth must be the same on both sides (sender " +
            std::to_string(tx.bitrate) + "/" + std::to_string(tx.fectype) + "/" +
            std::to_string(tx.depth) + ", receiver " + std::to_string(rx.bitrate) + "/" +
            std::to_string(rx.fectype) + "/" + std::to_string(rx.depth) + ")");
    // A tunelen of 0 still counts as one symbol, as in overhead_symbols().
    const unsigned sent_tune = std::max(tx.tunelen, 1u);
    if (rx.tunelen > 0 && rx.tunelen > sent_tune) {
        say("a receive tunelen of " + std::to_string(rx.tunelen) + " never finds the tones of a " +
            std::to_string(sent_tune) + "-symbol tune phase; use --tunelen " +
            std::to_string(sent_tune) + " or less (0 waits for the preamble alone)");
        // Without the tones the receiver never gets to the preamble search, so the advice below
        // would not help.
        return out;
    }
    // After the tune tones are found the preamble search gets 112 frames
    // (56 symbols). Measured on the real plug-in: the tones are found about
    // 2 symbols after the receiver's tunelen has passed, and the reversal
    // smoothing needs about 10 symbols to turn from the steady tune tones to
    // the preamble's reversals before its votes count. A lock that would come
    // within 3 symbols of the time-out is reported too: noise delays votes.
    constexpr unsigned search_symbols = 56, found_after = 2, turn_symbols = 10, margin = 3;
    // The condition also keeps the unsigned subtraction from wrapping. With the defaults, 32 sent
    // against a tunelen and prelen of 16, needed is 32 - 18 + 10 + 16 = 40, and 43 stays within
    // 56. A sender's tunelen of 64 makes it 72 and brings the warning.
    if (rx.tunelen > 0 && sent_tune >= rx.tunelen + found_after) {
        const unsigned needed = sent_tune - (rx.tunelen + found_after) + turn_symbols + rx.prelen;
        if (needed + margin > search_symbols)
            say("a receive prelen of " + std::to_string(rx.prelen) + " after a " +
                std::to_string(rx.tunelen) + "-symbol tune requirement cannot reliably lock on a " +
                std::to_string(sent_tune) +
                "-symbol tune phase before the preamble search times out (56 symbols); "
                "lower the receiver's --prelen, raise its --tunelen or shorten the sender's "
                "tune phase");
    }
    // More detections than preamble symbols: the lock, if it comes, comes in
    // the data, and the first frames are lost.
    if (rx.prelen > tx.prelen)
        say("a receive prelen of " + std::to_string(rx.prelen) + " exceeds the " +
            std::to_string(tx.prelen) +
            " preamble symbols sent: the receiver locks late, in the data, and loses the first "
            "frames; lower the receiver's --prelen or raise the sender's");
    return out;
}

// ---------------------------------------------------------------- transmitter

Transmitter::Transmitter(const Plugin &plugin, const ModemParams &params, unsigned rate)
    : plugin_(plugin), settings_(ModemSettings::transmitter(params)), robust_(params.robust) {
    const ParamArray strings(params.effective());
    int preferred = 0;
    state_ = plugin_.api().modconfig(&preferred, strings.ptr);
    if (!state_)
        throw std::runtime_error("the plug-in could not create a modulator (out of memory)");
    preferred_ = static_cast<unsigned>(preferred);
    // A rate of 0 selects the rate the plug-in prefers for these parameters, which is known only
    // once modconfig has run.
    rate_ = rate ? rate : preferred_;
    try {
        check_rate(rate_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the modulator has to be
        // released here.
        plugin_.api().modkill(state_);
        throw;
    }
    // txread gets this pointer back on every call, so the Transmitter must not move while state_
    // is alive.
    plugin_.api().modsetcallbacks(state_, &Transmitter::txread, this);
    plugin_.api().modinit(state_, rate_);
}

Transmitter::~Transmitter() {
    plugin_.api().modkill(state_);
}

// Hands over one byte per call, however much room len allows, and 0 once pending_ is used up,
// which is the only sign of the end of the data.
int Transmitter::txread(void *user, unsigned char *buf, int len) {
    auto *self = static_cast<Transmitter *>(user);
    if (len < 1 || self->next_ >= self->pending_.size()) return 0;
    buf[0] = self->pending_[self->next_++];
    return 1;
}

uint64_t Transmitter::transmit(std::span<const uint8_t> bytes,
                               const std::function<void(std::span<const int16_t>)> &out) {
    // Declared outside the if because bytes, and through it pending_, point into it until the
    // modulator has read the last byte.
    std::vector<uint8_t> coded;
    if (robust_) {
        coded = robust::encode_transmission(*robust_, bytes);
        bytes = coded;
    }
    pending_ = bytes;
    next_ = 0;
    std::vector<int16_t> hop(hop_buffer);
    // A plug-in that never ends a transmission must not hang the host: allow
    // twice the symbols the transmission should take.
    const uint64_t expected = settings_.overhead_symbols() +
                              (uint64_t{bytes.size()} * 8 + settings_.bits_per_symbol() - 1) /
                                  settings_.bits_per_symbol();
    uint64_t total = 0;
    for (uint64_t calls = 0;; ++calls) {
        // For an empty payload with default settings expected is 146, so 309 calls are allowed
        // before this throws. The limit counts calls, not samples, and so holds at any sample
        // rate.
        if (calls > 2 * expected + 16)
            throw std::runtime_error("the plug-in did not end the transmission");
        const int n =
            plugin_.api().modmodulate(state_, hop.data(), static_cast<unsigned>(hop.size()));
        if (n <= 0) break;
        out(std::span<const int16_t>(hop.data(), static_cast<std::size_t>(n)));
        total += static_cast<uint64_t>(n);
    }
    // The view points at the caller's bytes or at coded, neither of which need outlive this call.
    pending_ = {};
    // Even an empty payload is sent with its tune phase and preamble, so no samples at all means
    // failure.
    if (total == 0) throw std::runtime_error("the plug-in produced no audio");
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
    // Checked before demodconfig, so that a throw here or just below leaves no demodulator to
    // release.
    check_rate(rate);
    if (robust_ && !plugin_.api().demodsetreporter)
        throw std::runtime_error(
            "this plug-in does not report symbol phasors, which robust mode decodes");
    sink_ = [this](int level, std::string_view text) { line(level, text); };
    const ParamArray strings(params.effective());
    int preferred = 0;
    state_ = plugin_.api().demodconfig(&preferred, strings.ptr);
    if (!state_)
        throw std::runtime_error("the plug-in could not create a demodulator (out of memory)");
    plugin_.api().demodsetcallbacks(state_, &Receiver::rxstate, &Receiver::rxwrite, this);
    if (robust_)
        plugin_.api().demodsetreporter(state_, &Receiver::report,
                                       CHORUS_REPORT_BIT(CHORUS_REPORT_SYMBOL), this);
    int bitrate = 0;
    // Plug-in lines logged while a scope is open go through sink_ to line(). The log handler can
    // therefore be called before this constructor has returned, with time() still 0.
    LogScope scope(sink_);
    plugin_.api().demodinit(state_, rate_, &bitrate);
}

Receiver::~Receiver() {
    plugin_.api().demodkill(state_);
}

// Counts samples fed, not time on the clock, so a recording processed faster than real time still
// gets correct times.
double Receiver::time() const {
    return static_cast<double>(fed_) / rate_;
}

void Receiver::feed(std::span<const int16_t> samples) {
    LogScope scope(sink_);
    while (!samples.empty()) {
        const std::size_t n = std::min(samples.size(), feed_block);
        plugin_.api().demoddemodulate(state_, samples.data(), static_cast<int>(n));
        // Advanced only after the call, so callbacks made during a block see the time of its
        // start: at 8000 Hz all events in the third block read 512 / 8000 = 0.064 s.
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
    // Reached when the silence did not make the plug-in report state 0. As active_ is false
    // afterwards, a late state 0 closes nothing twice.
    if (active_) close_reception(report_.locked ? Event::lost : Event::timeout);
}

// State 0 ends a reception and is ignored when none is open. The first nonzero state opens one,
// and the next marks the preamble lock. With a tunelen of 0 there is no tone search, so the first
// does both.
int Receiver::rxstate(void *user, int state) {
    auto *self = static_cast<Receiver *>(user);
    if (state == 0) {
        if (self->active_)
            self->close_reception(self->report_.locked ? Event::lost : Event::timeout);
        return 0;
    }
    if (!self->active_) {
        self->active_ = true;
        self->report_ = LinkReport{};
        self->report_.found_at = self->time();
        // The decoder's counts run on across receptions; close_reception subtracts this snapshot
        // to get the frames of this one alone.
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
        // Drops any partial frame from before the lock, so that it cannot run into the first real
        // data.
        self->decoder_.reset();
    }
    // The data symbols are numbered from the lock: a new soft decoder.
    if (self->robust_ && self->report_.locked)
        self->soft_.emplace(self->settings_.bitrate,
                            [self](std::span<const uint8_t> bytes) { self->deliver(bytes); });
    return 0;
}

void Receiver::report(void *user, const chorus_report *r) {
    auto *self = static_cast<Receiver *>(user);
    // soft_ exists only from the lock to the end of a reception in robust mode; symbols outside
    // that span are dropped.
    if (!r || r->kind != CHORUS_REPORT_SYMBOL || !self->soft_) return;
    SymbolPhasors p;
    std::copy_n(r->u.symbol.re, p.re.size(), p.re.begin());
    std::copy_n(r->u.symbol.im, p.im.size(), p.im.begin());
    self->soft_->symbol(r->u.symbol.index, p);
}

// Both byte paths meet here: rxwrite in ordinary mode, the soft decoder in robust mode. One call
// can complete no frame or several, and all of them get the time of the current block.
void Receiver::deliver(std::span<const uint8_t> bytes) {
    decoder_.feed(bytes, [this](std::span<const uint8_t> payload) {
        if (handlers_.frame) handlers_.frame(payload, time());
    });
}

int Receiver::rxwrite(void *user, const unsigned char *buf, int count) {
    auto *self = static_cast<Receiver *>(user);
    // In robust mode the soft decoder supplies the bytes; passing on the plug-in's own as well
    // would mix two streams in one frame decoder.
    if (count < 1 || self->robust_) return 0;
    self->deliver(std::span<const uint8_t>(buf, static_cast<std::size_t>(count)));
    return 0;
}

void Receiver::close_reception(Event e) {
    // What the soft decoder still holds belongs to this reception.
    if (soft_) {
        // end() can still deliver frames, so it must come before the counts are read below.
        soft_->end();
        soft_.reset();
    }
    active_ = false;
    report_.lost_at = time();
    report_.timed_out = e == Event::timeout;
    report_.frames_good = decoder_.counts().good - at_start_.good;
    report_.frames_bad = decoder_.counts().bad - at_start_.bad;
    decoder_.reset();
    // Called last, when the report is complete and active_ is already false.
    if (handlers_.event) handlers_.event(e, report_);
}

void Receiver::line(int level, std::string_view text) {
    if (handlers_.log) handlers_.log(level, text, time());
    // Lines outside a reception reach the log handler but no report, so the plug-in's closing
    // figures count only if they are logged before state 0.
    if (!active_) return;
    report_.lines.emplace_back(text);
    auto after = [&text](std::string_view prefix) -> std::optional<std::string_view> {
        if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
        return text.substr(prefix.size());
    };
    // Each known line fills its own report fields, and a later line of the same kind replaces the
    // earlier figures. Unknown lines are only kept in report_.lines.
    if (auto rest = after("Tune tones:")) {
        report_.tune_offset_hz = numbers_before(*rest, "Hz");
        // The sign is turned round here and for the lock and loss offsets below; the three must
        // agree to be comparable.
        for (double &v : report_.tune_offset_hz) v = -v;
        report_.tune_snr_db = numbers_before(*rest, "dB");
        if (handlers_.event) handlers_.event(Event::found, report_);
    } else if (auto rest = after("Preamble at:")) {
        // Copied to a std::string because a string_view need not end in the null that strtod
        // relies on.
        report_.lock_offset_hz = -std::strtod(std::string(*rest).c_str(), nullptr);
        if (handlers_.event) handlers_.event(Event::locked, report_);
    } else if (auto rest = after("Carrier lost at:")) {
        report_.lost_offset_hz = -std::strtod(std::string(*rest).c_str(), nullptr);
    } else if (auto rest = after("FEC errors:")) {
        const std::string s(*rest);
        // The part before the colon holds one count per tone, the part after it the totals: " 0 2
        // 1: 3 / 40" gives 0, 2 and 1 per tone, 3 in total and 40 words.
        const std::size_t colon = s.find(':');
        report_.fec_per_tone.clear();
        const char *p = s.c_str();
        const char *end = colon == std::string::npos ? p + s.size() : p + colon;
        while (p < end) {
            char *next = nullptr;
            const long v = std::strtol(p, &next, 10);
            // When strtol consumes nothing, p would stay put and the loop would never end.
            if (next == p || next > end) break;
            report_.fec_per_tone.push_back(static_cast<int>(v));
            p = next;
        }
        if (colon != std::string::npos) {
            int total = 0, words = 0;
            // Both numbers must parse, or neither field is touched.
            if (std::sscanf(s.c_str() + colon + 1, "%d / %d", &total, &words) == 2) {
                report_.fec_total = total;
                report_.words = words;
            }
        }
    } else if (auto rest = after("S/N ratio:")) {
        report_.snr_db.clear();
        std::string s(*rest);
        const char *p = s.c_str();
        for (;;) {
            char *next = nullptr;
            const double v = std::strtod(p, &next);
            // The list ends at the first text that is not a number, or at the end of the line.
            if (next == p) break;
            report_.snr_db.push_back(v);
            p = next;
        }
    }
}

}  // namespace chorus
