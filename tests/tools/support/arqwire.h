// A half-duplex radio path between two ends of an ARQ link, for the link
// machines' tests: no audio, time in steps, frames lost at random, and
// frames of a third station put on the air at given times.
#ifndef CHORUS_TESTS_SUPPORT_ARQWIRE_H
#define CHORUS_TESTS_SUPPORT_ARQWIRE_H

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "arq/arqladder.h"
#include "arq/arqlink.h"

namespace chorus::arq {

inline constexpr double step = 0.05;

// A half-duplex path: a transmission takes its air time, then its frames
// arrive at the other end, each lost with the direction's probability.
class Wire {
public:
    Wire(LinkEnd &a, LinkEnd &b, unsigned seed) : ends_{&a, &b}, rng_(seed) {}

    double loss[2] = {0, 0};  // a -> b, b -> a
    double silent_from = -1;  // from then on nothing arrives
    // The S/N in 3000 Hz both ends hear; none: the ends choose settings by
    // losses alone.
    std::optional<double> snr_3k_db;
    // Frames put on the air by a third party: arrive at b (injected) or at
    // a (injected_a) at that time.
    std::multimap<double, Bytes> injected, injected_a;
    std::vector<Transmission> sent[2];

    // Puts another end in place of one (a station restarted): what is on
    // the air from the old one still arrives.
    void replace(int side, LinkEnd &end) { ends_[side] = &end; }
    double now() const { return now_; }

    // Runs until done() or the limit; returns the time.
    double run(const std::function<bool()> &done, double limit = 3600) {
        while (now_ < limit && !done()) {
            now_ += step;
            inject(injected, *ends_[1]);
            inject(injected_a, *ends_[0]);
            for (int i = 0; i < 2; ++i) {
                auto &on_air = air_[i];
                if (on_air && now_ >= on_air->second) {
                    deliver(i, on_air->first);
                    on_air.reset();
                    ends_[i]->on_sent(now_);
                }
            }
            for (int i = 0; i < 2; ++i) {
                ends_[i]->on_tick(now_, air_[1 - i].has_value());
                if (air_[i] || air_[1 - i] || !ends_[i]->wants_to_transmit()) continue;
                if (auto t = ends_[i]->next_transmission()) {
                    sent[i].push_back(*t);
                    const double air = air_seconds(t->rung, t->frames);
                    air_[i] = {*t, now_ + air};
                    start_[i] = now_;
                }
            }
        }
        return now_;
    }

private:
    void inject(std::multimap<double, Bytes> &frames, LinkEnd &to) {
        while (!frames.empty() && frames.begin()->first <= now_) {
            to.on_frame(frames.begin()->second, now_, now_);
            frames.erase(frames.begin());
        }
    }

    void deliver(int from, const Transmission &t) {
        LinkEnd &to = *ends_[1 - from];
        if (silent_from >= 0 && now_ >= silent_from) return;
        std::bernoulli_distribution lost(loss[from]);
        bool any = false;
        for (const auto &f : t.frames) {
            if (!lost(rng_)) {
                to.on_frame(f, now_, start_[from]);
                any = true;
            }
        }
        if (any)
            to.on_heard(
                Heard{.snr_db = 12.0, .snr_3k_db = snr_3k_db, .corrections = 0.01, .frames_bad = 0},
                now_);
    }

    LinkEnd *ends_[2];
    std::mt19937 rng_;
    double now_ = 0;
    std::optional<std::pair<Transmission, double>> air_[2];
    double start_[2] = {0, 0};
};

}  // namespace chorus::arq

#endif
