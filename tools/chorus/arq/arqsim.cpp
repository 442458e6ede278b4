/*
 * Steps two link ends and the air between them on one audio clock of 50 ms. In each step a
 * station's queued samples go through its own channel into the other station's modem, whose
 * handlers call that station's link end. Then the clock moves on and each end is told of a
 * finished transmission, ticked, and asked for its next one. A transmission is modulated whole and
 * queued, so its first samples go out in the following step.
 */
#include "arq/arqsim.h"

#include <deque>
#include <memory>
#include <optional>

#include "arq/arqladder.h"
#include "arq/arqtransceiver.h"

namespace chorus::arq {

namespace {

// Audio moves in steps of 50 ms: fine enough for the stations' timers.
constexpr double step_seconds = 0.05;

struct Station {
    LinkEnd &end;
    std::unique_ptr<Transceiver> modem;
    std::deque<int16_t> audio;  // still to go on the air
    double waiting_since = -1;
    bool transmitting = false;
};

std::vector<int16_t> modulate(Transceiver &m, const Transmission &t, unsigned rate,
                              double txdelay) {
    // The keying delay is plain silence in front of the audio: 0.15 s at 8000 samples per second
    // gives 1200 zeros.
    std::vector<int16_t> out(static_cast<std::size_t>(txdelay * rate), 0);
    m.transmitter(t.rung).transmit(Transceiver::stream(t), [&out](std::span<const int16_t> hop) {
        out.insert(out.end(), hop.begin(), hop.end());
    });
    return out;
}

// The mean square of the modulator's audio, for the channel's S/N.
double signal_power(const Plugin &plugin, unsigned rate) {
    Transmitter tx(plugin, ladder()[start_rung()].params, rate);
    std::vector<float> x;
    tx.transmit(std::vector<uint8_t>(200, 0x55), [&x](std::span<const int16_t> hop) {
        for (int16_t v : hop) x.push_back(from_pcm(v));
    });
    return active_power(x, rate);
}

}  // namespace

AirResult simulate(const Plugin &plugin, LinkEnd &a, LinkEnd &b, const SimulatedAirOptions &params,
                   const std::function<bool()> &done) {
    const unsigned rate = params.rate;
    const auto step = static_cast<std::size_t>(step_seconds * rate);
    ChannelOptions cp = params.channel;
    cp.rate = rate;
    cp.signal_power = signal_power(plugin, rate);
    Channel ab(cp);
    // A different seed for the way back, so that the two directions do not get the same random
    // course; seed 1 becomes 2654435762.
    cp.seed = params.channel.seed * 2654435761u + 1;
    Channel ba(cp);

    Station st[2] = {{a, nullptr, {}, -1, false}, {b, nullptr, {}, -1, false}};
    double now = 0;
    for (Station &s : st) {
        LinkEnd &end = s.end;
        s.modem = std::make_unique<Transceiver>(
            plugin, rate, rate,
            Transceiver::Handlers{.frame = [&end](std::span<const uint8_t> p, double t,
                                                  double since) { end.on_frame(p, t, since); },
                                  .heard = [&end](const Heard &h, double t) { end.on_heard(h, t); },
                                  .event = nullptr});
    }
    Channel *path[2] = {&ab, &ba};
    AirResult result;
    std::vector<int16_t> chunk, heard;
    while (now < params.limit) {
        if (done()) {
            result.done = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            Station &me = st[i], &other = st[1 - i];
            chunk.assign(step, 0);
            // A transmission that ends within a step leaves the rest of the chunk at zero, so the
            // channel still gets a full step.
            for (std::size_t k = 0; k < step && !me.audio.empty(); ++k) {
                chunk[k] = me.audio.front();
                me.audio.pop_front();
            }
            // Silence replaces the samples after they left the queue, so the sender still finishes
            // on time and gets its on_sent().
            if (params.silent_from >= 0 && now >= params.silent_from) chunk.assign(step, 0);
            heard.clear();
            path[i]->process(std::span<const int16_t>(chunk), heard);
            // A station on the air hears nothing.
            if (other.transmitting) heard.assign(heard.size(), 0);
            // Zeros are fed rather than nothing, because the modem takes its time from the audio
            // it gets.
            other.modem->feed(heard);
        }
        now += step_seconds;
        if (params.clock) params.clock(now);
        for (Station &s : st) {
            // on_sent() comes before on_tick() in the same step: an end may refuse to decide
            // anything while it believes itself on the air.
            if (s.transmitting && s.audio.empty()) {
                s.transmitting = false;
                s.end.on_sent(now);
            }
            s.end.on_tick(now, s.modem->busy());
            if (s.transmitting) continue;
            if (!s.end.wants_to_transmit()) {
                s.waiting_since = -1;
                continue;
            }
            if (s.waiting_since < 0) s.waiting_since = now;
            if (!s.modem->busy() || now - s.waiting_since > params.max_defer) {
                const auto t = s.end.next_transmission();
                s.waiting_since = -1;
                // An end may want to transmit and still hand over nothing; the wait then starts
                // afresh at the next step.
                if (!t) continue;
                const auto audio = modulate(*s.modem, *t, rate, params.txdelay);
                s.audio.assign(audio.begin(), audio.end());
                s.transmitting = true;
                ++result.transmissions;
            }
        }
    }
    result.seconds = now;
    return result;
}

}  // namespace chorus::arq
