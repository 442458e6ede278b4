#include "trial.h"

#include <ctime>
#include <random>
#include <span>
#include <string>

#include "bitcompare.h"
#include "delivery/fileframes.h"
#include "modem/acquisition.h"
#include "modem/hdlc.h"
#include "modem/modem.h"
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
    cpu_seconds += o.cpu_seconds;
    air_seconds += o.air_seconds;
    lock_seconds.insert(lock_seconds.end(), o.lock_seconds.begin(), o.lock_seconds.end());
}

namespace {

// The transmitter's audio goes into the channel at half scale: a sound card
// is not driven to full scale either, and the noise at low S/N then rarely
// clips on the way back to 16 bits.
constexpr float tx_level = 0.5f;
constexpr double tail_seconds = 0.4;  // room for the carrier loss after the fill
// The receiver of `chorus receive` with the trial's setting given (one
// setting: as MultiReceiver runs it, with the same options): the relock
// replay, the false-start and drift replays and robust mode's carrier hold
// all take part in what the sweep counts. Besides its frames the bench
// keeps the byte stream for the bit error count.
struct Heard {
    std::vector<std::uint8_t> bytes;
    std::vector<std::vector<std::uint8_t>> frames;
    double lock_seconds = -1;  // of the first preamble lock
    double cpu_seconds = 0;
};

// Robust rates carry the same params as `chorus receive --mode NAME`; the
// block code those of --bitrate, --depth and --fectype.
ModemParams params_for(const TrialSettings &settings) {
    ModemParams params;
    params.robust = robust::find_rate(static_cast<uint8_t>(settings.robust));
    if (!params.robust) {
        params.values[ModemParams::bitrate] = std::to_string(settings.bitrate);
        params.values[ModemParams::depth] = std::to_string(settings.depth);
        params.values[ModemParams::fectype] = std::to_string(settings.fectype);
    }
    return params;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Heard receive(const Plugin &plugin, const TrialSettings &settings,
              std::span<const std::int16_t> pcm) {
    Heard heard;
    Receiver::Handlers handlers{[&heard](std::span<const std::uint8_t> payload, double) {
                                    heard.frames.emplace_back(payload.begin(), payload.end());
                                },
                                [&heard](Receiver::Event e, const ReceptionReport &r) {
                                    if (e == Receiver::Event::locked && heard.lock_seconds < 0)
                                        heard.lock_seconds = r.locked_at;
                                },
                                nullptr};
    handlers.bytes = [&heard](std::span<const std::uint8_t> b) {
        heard.bytes.insert(heard.bytes.end(), b.begin(), b.end());
    };
    const double start = thread_cpu_seconds();
    Acquisition rx(plugin, params_for(settings), settings.rate, std::move(handlers),
                   fileframes::max_payload);
    rx.feed(pcm);
    rx.finish();
    heard.cpu_seconds = thread_cpu_seconds() - start;
    return heard;
}

// Frames delivered with the payload of a sent one, each sent frame counted
// once: a replay's frames come after those of later blocks.
std::uint64_t count_delivered(const std::vector<std::vector<std::uint8_t>> &received,
                              const std::vector<std::vector<std::uint8_t>> &sent) {
    std::vector<bool> matched(sent.size(), false);
    std::uint64_t ok = 0;
    for (const auto &frame : received)
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (!matched[i] && frame == sent[i]) {
                matched[i] = true;
                ++ok;
                break;
            }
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

    const ModemParams params = params_for(settings);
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

    const Heard rx = receive(plugin, settings, pcm);
    t.cpu_seconds = rx.cpu_seconds;

    t.transmissions = 1;
    t.air_seconds = static_cast<double>(air) / settings.rate;
    if (rx.lock_seconds >= 0) {
        t.locked = 1;
        // The channel's output runs slow or fast by ppm against its input.
        const double start = static_cast<double>(lead) * clock_ratio(settings.ppm) / settings.rate;
        t.lock_seconds.push_back(rx.lock_seconds - start);
    }
    t.frames_sent = payloads.size();
    t.frames_ok = count_delivered(rx.frames, payloads);
    const BitCount bits = compare_bits(stream, rx.bytes);
    t.bits_sent = stream.size() * 8;
    t.bits_compared = bits.compared;
    t.bit_errors = bits.errors;
    t.bits_missing = bits.missing;
    return t;
}

}  // namespace chorus::bench
