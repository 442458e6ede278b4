#include "trial.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "bitcompare.h"
#include "modem/hdlc.h"
#include "modem/modem.h"
#include "robust/carrierhold.h"
#include "robust/robustframe.h"

namespace chorus::bench {

void Tally::add(const Tally &o) {
    transmissions += o.transmissions;
    locked += o.locked;
    frames_sent += o.frames_sent;
    frames_ok += o.frames_ok;
    bits_sent += o.bits_sent;
    bits_compared += o.bits_compared;
    bit_errors += o.bit_errors;
    bits_missing += o.bits_missing;
    clipped += o.clipped;
    soft_seconds += o.soft_seconds;
    air_seconds += o.air_seconds;
    lock_seconds.insert(lock_seconds.end(), o.lock_seconds.begin(), o.lock_seconds.end());
}

namespace {

// The transmitter's audio goes into the channel at half scale: a sound card
// is not driven to full scale either, and the noise at low S/N then rarely
// clips on the way back to 16 bits.
constexpr float tx_level = 0.5f;
constexpr double tail_seconds = 0.4;  // room for the carrier loss after the fill
// Demodulator blocks: small enough to time the preamble lock to 8 ms at
// 8000 Hz, large enough not to measure the call overhead.
constexpr std::size_t rx_block = 64;

// The bench drives the demodulator itself rather than through the host's
// Receiver: error counting needs the raw byte stream, which the Receiver
// turns into frames only.
// In robust mode it takes the symbol phasors instead and decodes them as
// the host does, into the same byte stream.
class RawReceiver {
public:
    RawReceiver(const Plugin &plugin, const TrialSettings &settings)
        : api_(plugin.api()),
          robust_(robust::find_rate(static_cast<uint8_t>(settings.robust))),
          carrier_hold_(settings.carrier_hold),
          symbol_rate_(static_cast<double>(robust_ ? robust_->bitrate : settings.bitrate) * 16.0 /
                       15.0 / 32.0) {
        const unsigned rate_bitrate = robust_ ? robust_->bitrate : settings.bitrate;
        const std::string bitrate = std::to_string(rate_bitrate);
        const std::string depth = std::to_string(robust_ ? 0 : settings.depth);
        const std::string fectype = std::to_string(robust_ ? 0 : settings.fectype);
        const std::string votes = std::to_string(robust::lock_votes);
        const char *params[5] = {bitrate.c_str(), depth.c_str(), fectype.c_str(), nullptr,
                                 robust_ ? votes.c_str() : nullptr};
        int preferred = 0;
        state_ = api_.demodconfig(&preferred, params);
        if (state_ == nullptr) throw Error("demodconfig failed");
        api_.demodsetcallbacks(state_, &RawReceiver::rxstate, &RawReceiver::rxwrite, this);
        if (robust_) {
            if (!api_.demodsetreporter) throw Error("the plug-in reports no symbol phasors");
            unsigned mask = CHORUS_REPORT_BIT(CHORUS_REPORT_SYMBOL);
            if (settings.tone_values) mask |= CHORUS_REPORT_BIT(CHORUS_REPORT_TONES);
            api_.demodsetreporter(state_, &RawReceiver::report, mask, this);
        }
        int configured = 0;
        api_.demodinit(state_, settings.rate, &configured);
    }
    ~RawReceiver() { api_.demodkill(state_); }

    // Decodes what the soft decoder still holds (a reception in progress).
    void finish() {
        if (soft_) soft_->end();
        soft_.reset();
    }
    // Host CPU time spent in soft decoding, seconds.
    double soft_seconds() const { return soft_seconds_; }
    RawReceiver(const RawReceiver &) = delete;
    RawReceiver &operator=(const RawReceiver &) = delete;

    void feed(std::span<const std::int16_t> samples) {
        for (std::size_t i = 0; i < samples.size(); i += rx_block) {
            const std::size_t n = std::min(rx_block, samples.size() - i);
            fed_ += n;  // events raised in this call are dated to its end
            api_.demoddemodulate(state_, samples.data() + i, static_cast<int>(n));
        }
    }

    const std::vector<std::uint8_t> &bytes() const { return bytes_; }
    // Sample count at the first preamble lock, or -1.
    long long lock_at() const { return lock_at_; }

private:
    // With tune tones enabled (the demodulator's default) carrier state 1
    // comes twice per reception: tune tones found, then preamble lock.
    static int rxstate(void *user, int state) {
        auto *self = static_cast<RawReceiver *>(user);
        if (state == 0) {
            self->rises_ = 0;
            self->finish();
        } else if (++self->rises_ == 2) {
            if (self->lock_at_ < 0) self->lock_at_ = static_cast<long long>(self->fed_);
            if (self->robust_) {
                self->frames_.reset();
                self->soft_.emplace(self->robust_->bitrate, [self](std::span<const uint8_t> b) {
                    self->bytes_.insert(self->bytes_.end(), b.begin(), b.end());
                    self->frames_.feed(b, [](std::span<const uint8_t>) {});
                });
                self->soft_->set_check([self](std::span<const uint8_t> b) {
                    const hdlc::StretchVerdict v = hdlc::judge_stretch(self->frames_, b);
                    return chorus::BlockVerdict{v.framed, v.unframed};
                });
                self->hold(self->carrier_hold_);
            }
        }
        return 0;
    }
    static int rxwrite(void *user, const unsigned char *buf, int count) {
        auto *self = static_cast<RawReceiver *>(user);
        if (self->robust_) return 0;
        self->bytes_.insert(self->bytes_.end(), buf, buf + std::max(count, 0));
        return 0;
    }
    static void report(void *user, const chorus_report *r) {
        auto *self = static_cast<RawReceiver *>(user);
        if (!self->soft_) return;
        if (r->kind == CHORUS_REPORT_TONES) {
            ToneValues v;
            for (std::size_t i = 0; i < v.v.size(); ++i)
                v.v[i] = {r->u.tones.re[i], r->u.tones.im[i]};
            const auto start = std::chrono::steady_clock::now();
            self->soft_->tones(r->u.tones.index, r->u.tones.reference != 0, v);
            self->soft_seconds_ +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return;
        }
        if (r->kind != CHORUS_REPORT_SYMBOL) return;
        SymbolPhasors p;
        std::copy_n(r->u.symbol.re, p.re.size(), p.re.begin());
        std::copy_n(r->u.symbol.im, p.im.size(), p.im.begin());
        const auto start = std::chrono::steady_clock::now();
        const bool synced = self->soft_->synced();
        self->soft_->symbol(r->u.symbol.index, p);
        if (!synced && self->soft_->synced() && self->carrier_hold_ > 0)
            self->hold(robust::hold_for_rest(*self->soft_, r->u.symbol.index, self->symbol_rate_));
        self->soft_seconds_ +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (self->soft_->done()) self->hold(0);
    }
    // The carrier hold of robust mode, as the host's Receiver asks for it.
    void hold(double seconds) {
        if (api_.demodsetcarrierhold) api_.demodsetcarrierhold(state_, seconds);
    }

    const PluginApi &api_;
    demodstate *state_ = nullptr;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t fed_ = 0;
    int rises_ = 0;
    long long lock_at_ = -1;
    const robust::Rate *robust_;
    double carrier_hold_;
    double symbol_rate_;
    std::optional<robust::Decoder> soft_;
    // The frames of the soft decoder's bytes, for its check of each block.
    hdlc::Decoder frames_;
    double soft_seconds_ = 0;
};

// Good frames whose payload is one of the sent ones, each counted once. The
// frames arrive in order, so the search resumes after the last match.
std::uint64_t count_delivered(std::span<const std::uint8_t> received,
                              const std::vector<std::vector<std::uint8_t>> &sent,
                              unsigned payload) {
    hdlc::Decoder decoder(payload, payload);
    std::size_t next = 0;
    std::uint64_t ok = 0;
    decoder.feed(received, [&](std::span<const std::uint8_t> frame) {
        for (std::size_t i = next; i < sent.size(); ++i) {
            if (std::ranges::equal(frame, sent[i])) {
                ++ok;
                next = i + 1;
                return;
            }
        }
    });
    return ok;
}

}  // namespace

Tally run_trial(const Plugin &plugin, const TrialSettings &settings, std::uint64_t seed) {
    std::mt19937_64 rng(seed);

    std::vector<std::vector<std::uint8_t>> payloads(static_cast<std::size_t>(settings.frames));
    hdlc::Encoder encoder;
    encoder.flags(2);
    for (auto &p : payloads) {
        p.resize(settings.payload);
        for (auto &b : p) b = static_cast<std::uint8_t>(rng() & 0xff);
        encoder.frame(p);
    }
    const std::vector<std::uint8_t> stream = encoder.take();

    ModemParams params;
    params.values[ModemParams::bitrate] = std::to_string(settings.bitrate);
    params.values[ModemParams::depth] = std::to_string(settings.depth);
    params.values[ModemParams::fectype] = std::to_string(settings.fectype);
    params.robust = robust::find_rate(static_cast<uint8_t>(settings.robust));
    if (params.robust) {
        params.values[ModemParams::bitrate].reset();
        params.values[ModemParams::depth].reset();
        params.values[ModemParams::fectype].reset();
    }
    Transmitter tx(plugin, params, settings.rate);

    std::uniform_real_distribution<double> lead_s(0.2, 0.45);
    const auto lead = static_cast<std::size_t>(lead_s(rng) * settings.rate);
    std::vector<float> audio(lead, 0.0f);
    const std::uint64_t air = tx.transmit(stream, [&](std::span<const std::int16_t> block) {
        for (const std::int16_t s : block) audio.push_back(from_pcm(s) * tx_level);
    });
    // The signal's power is taken before the tail is added: growing audio
    // may move it.
    const double signal_power = active_power(
        std::span<const float>(audio.data() + lead, static_cast<std::size_t>(air)), settings.rate);
    audio.resize(audio.size() + static_cast<std::size_t>(tail_seconds * settings.rate), 0.0f);

    ChannelOptions cp;
    cp.rate = settings.rate;
    if (!std::isnan(settings.snr_db)) {
        cp.snr_db = settings.snr_db;
        cp.signal_power = signal_power;
    }
    cp.offset_hz = settings.offset_hz;
    cp.ppm = settings.ppm;
    cp.fading = settings.fading;
    cp.seed = rng();
    Channel channel(cp);
    std::vector<float> heard;
    heard.reserve(audio.size() + audio.size() / 100 + 64);
    channel.process(audio, heard);
    channel.finish(heard);

    Tally t;
    std::vector<std::int16_t> pcm(heard.size());
    for (std::size_t i = 0; i < heard.size(); ++i) pcm[i] = to_pcm(heard[i], t.clipped);

    RawReceiver rx(plugin, settings);
    rx.feed(pcm);
    rx.finish();
    t.soft_seconds = rx.soft_seconds();

    t.transmissions = 1;
    t.air_seconds = static_cast<double>(air) / settings.rate;
    if (rx.lock_at() >= 0) {
        t.locked = 1;
        // The channel's output runs slow or fast by ppm against its input.
        const double start = static_cast<double>(lead) * clock_ratio(settings.ppm);
        t.lock_seconds.push_back((static_cast<double>(rx.lock_at()) - start) / settings.rate);
    }
    t.frames_sent = payloads.size();
    t.frames_ok = count_delivered(rx.bytes(), payloads, settings.payload);
    const BitCount bits = compare_bits(stream, rx.bytes());
    t.bits_sent = stream.size() * 8;
    t.bits_compared = bits.compared;
    t.bit_errors = bits.errors;
    t.bits_missing = bits.missing;
    return t;
}

}  // namespace chorus::bench
