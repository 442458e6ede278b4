#include "arq/arqstation.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "arq/arqtransceiver.h"
#include "base/error.h"
#include "session/keyedtransmission.h"

#include "base/stop.h"

namespace chorus::arq {

namespace {

using namespace std::chrono;

// The machine's clock ticks this often.
constexpr auto tick = milliseconds(50);
constexpr std::size_t capture_block = 1024;

}  // namespace

struct Station::Impl {
    Impl(const Plugin &p, const StationRadio &l, std::function<void(const std::string &)> lg)
        : plugin(p), links(l), log(std::move(lg)) {}
    const Plugin &plugin;
    StationRadio links;
    std::function<void(const std::string &)> log;
    steady_clock::time_point t0 = steady_clock::now();
    LinkEnd *end = nullptr;
    std::unique_ptr<Transceiver> modem;

    std::atomic<bool> stop{false};
    std::string failure;  // of the receive thread, under the station's lock

    double now() const { return duration<double>(steady_clock::now() - t0).count(); }
    // A time of the audio as the machine's clock: the audio fed so far
    // ends now.
    double wall(double audio_time) const { return now() - (modem->time() - audio_time); }
};

Station::Station(const Plugin &plugin, const StationRadio &links,
                 std::function<void(const std::string &)> log)
    : impl_(std::make_unique<Impl>(plugin, links, std::move(log))) {
    Impl &s = *impl_;
    s.modem = std::make_unique<Transceiver>(
        plugin, links.source.rate(), links.sink.rate(),
        Transceiver::Handlers{.frame =
                                  [&s](std::span<const uint8_t> payload, double t, double since) {
                                      (void)t;
                                      if (s.end)
                                          s.end->on_frame(payload, s.now(),
                                                          since >= 0 ? s.wall(since) : -1.0);
                                  },
                              .heard =
                                  [&s](const Heard &h, double t) {
                                      (void)t;
                                      if (s.end) s.end->on_heard(h, s.now());
                                  }});
}

Station::~Station() = default;

double Station::now() const {
    return impl_->now();
}

void Station::run(LinkEnd &end, const std::function<bool()> &done,
                  const std::function<void()> &between) {
    Impl &s = *impl_;
    {
        std::lock_guard g(mutex_);
        s.end = &end;
        s.stop = false;
    }
    std::thread receiver([this, &s] {
        std::vector<int16_t> buf(capture_block);
        uint64_t overruns = 0;
        try {
            while (!s.stop) {
                const std::size_t n = s.links.source.read(buf.data(), buf.size());
                if (n == 0) break;
                std::lock_guard g(mutex_);
                s.modem->feed(std::span(buf.data(), n));
                if (s.links.source.overruns() != overruns) {
                    s.log("warning: capture lost " +
                          std::to_string(s.links.source.overruns() - overruns) + " samples");
                    overruns = s.links.source.overruns();
                }
            }
        } catch (const std::exception &e) {
            std::lock_guard g(mutex_);
            s.failure = e.what();
        }
        s.stop = true;
    });

    // The receive thread ends with run(), on every way out.
    struct JoinOnExit {
        Impl &s;
        std::thread &t;
        ~JoinOnExit() {
            s.stop = true;
            if (t.joinable()) t.join();
        }
    } joined{s, receiver};

    std::optional<Transmission> pending;
    double waiting_since = 0;
    while (!stop_requested() && !s.stop) {
        {
            std::lock_guard g(mutex_);
            if (done()) break;
            if (between) between();
            end.on_tick(s.now(), s.modem->busy());
            if (!pending) {
                pending = end.next_transmission();
                waiting_since = s.now();
            }
        }
        bool send = false;
        {
            // Channel access: never key up over another station.
            std::lock_guard g(mutex_);
            send = pending && (!s.modem->busy() || s.now() - waiting_since >= s.links.max_defer);
        }
        if (!send) {
            std::this_thread::sleep_for(tick);
            continue;
        }
        Transmitter &tx = s.modem->transmitter(pending->rung);
        keyed_transmission(tx, Transceiver::stream(*pending), s.links.sink, s.links.ptt,
                           s.links.txdelay, s.links.txtail, true);
        pending.reset();
        std::lock_guard g(mutex_);
        end.on_sent(s.now());
    }
    s.stop = true;
    receiver.join();
    std::lock_guard g(mutex_);
    s.end = nullptr;
    if (!s.failure.empty()) throw Error(s.failure);
}

}  // namespace chorus::arq
