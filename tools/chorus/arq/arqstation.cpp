/*
 * Runs a link machine on live audio with two threads that share the machine and the modem under
 * mutex_. The receive thread reads captured blocks without the lock and feeds them to the modem
 * with it, and the modem's handlers pass frames on to the machine. The calling thread ticks the
 * machine, reports its state and takes transmissions under the lock, but keys and plays them with
 * the lock released. Whichever thread finishes first sets stop, which ends the other's loop, and
 * run() joins the receive thread before it returns or throws.
 */
#include "arq/arqstation.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "arq/arqladder.h"
#include "arq/arqtransceiver.h"
#include "base/error.h"
#include "base/textformat.h"
#include "session/keyedtransmission.h"

#include "base/stop.h"

namespace chorus::arq {

namespace {

using namespace std::chrono;

// The machine's clock ticks this often.
constexpr auto tick = milliseconds(50);
// Samples per read; at 8000 samples per second this is 128 ms, which is also how coarsely the
// modem's time then advances.
constexpr std::size_t capture_block = 1024;
// The session's state goes to the displays when it changes, and this
// often while it runs (its throughput moves with time).
constexpr double report_every = 1.0;

// The burst number is that of the last one known, so a station that waits after burst 4 shows
// "waiting for burst 5".
std::string activity_text(const LinkStatus &s) {
    using Activity = LinkStatus::Activity;
    const std::string burst = std::to_string(s.burst);
    switch (s.activity) {
        case Activity::idle:
            return "idle";
        case Activity::calling:
            return "calling";
        case Activity::sending:
            return "sending";
        case Activity::awaiting_answer:
            return "waiting for the answer to burst " + burst;
        case Activity::disconnecting:
            return "disconnecting";
        case Activity::done:
            return "session over";
        case Activity::listening:
            return "listening";
        case Activity::receiving:
            return "receiving burst " + burst;
        case Activity::answering:
            return "answering";
        case Activity::awaiting_burst:
            return "waiting for burst " + std::to_string(s.burst + 1);
    }
    return "";
}

// Files go from the caller to the listener, so the same state reads differently at the two ends,
// and the net rate is shown at the caller alone.
std::string file_state_text(const LinkStatus::File &f, bool caller) {
    using State = LinkStatus::File::State;
    switch (f.state) {
        case State::waiting:
            return "waiting";
        case State::moving:
            return caller ? "sending" : "receiving";
        case State::complete:
            if (!caller) return "received";
            return formatted("complete, %.0f bit/s net", f.net_bps);
        case State::given_up:
            return "given up: " + f.reason;
    }
    return "";
}

}  // namespace

// Throughput is the average since first_burst: 1500 bytes after 10 s show as 1200 bit/s. A
// negative first_burst, or less than a second of traffic, leaves it unset.
SessionView session_view(const LinkStatus &s, double now) {
    SessionView v;
    v.role = s.caller ? "caller" : "listener";
    v.peer = s.peer;
    v.id = s.session;
    v.state = activity_text(s);
    v.turn = s.turn == LinkStatus::Turn::ours     ? "ours"
             : s.turn == LinkStatus::Turn::theirs ? "theirs"
                                                  : "";
    // The rung indexes the ladder, so one out of range falls back to the control rung.
    const Rung &rung = ladder()[valid_rung(s.rung) ? s.rung : control_rung];
    v.setting = rung.name;
    v.modem = rung.settings();
    // A second of traffic at least, so that the first frame's bytes over a
    // few milliseconds do not read as a rate.
    if (s.first_burst >= 0 && now - s.first_burst >= 1.0)
        v.throughput_bps = 8.0 * static_cast<double>(s.frame_bytes) / (now - s.first_burst);
    for (const auto &f : s.files)
        v.files.push_back({f.name, f.bytes, file_state_text(f, s.caller), f.needed});
    return v;
}

// What the two threads of run() share. The plug-in is held by reference, as are the audio devices
// and the keying inside links, so they must outlive the station.
struct Station::Impl {
    Impl(const Plugin &p, const StationRadio &l, std::function<void(const std::string &)> lg)
        : plugin(p), links(l), log(std::move(lg)) {}
    const Plugin &plugin;
    StationRadio links;
    std::function<void(const std::string &)> log;
    steady_clock::time_point t0 = steady_clock::now();
    // Not owned. The frame and heard handlers test it, so what is heard before run() has set a
    // machine is dropped.
    LinkEnd *end = nullptr;
    std::unique_ptr<Transceiver> modem;

    // Atomic because both loops test it without holding the lock.
    std::atomic<bool> stop{false};
    std::string failure;  // of the receive thread, under the station's lock
    // The last status the displays were given, and below the time of it; report() sends again on a
    // difference or after report_every.
    std::optional<LinkStatus> reported;
    double reported_at = 0;

    // Tells the displays where the session stands; under the station's lock.
    void report(const LinkEnd &e) {
        if (!links.observer) return;
        const double t = now();
        LinkStatus status = e.status();
        if (reported && status == *reported && t - reported_at < report_every) return;
        links.observer->session(session_view(status, t));
        reported = std::move(status);
        reported_at = t;
    }

    // A steady clock, so that a change of the system's time cannot move the machine's deadlines.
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
                                      // The machine works on the wall clock, the modem on audio
                                      // time. With the modem at 42.0 s and the clock at 50.0 s, a
                                      // carrier that began at 40.0 s of audio is passed on as 48.0
                                      // s. An unknown start stays at -1 and is not converted.
                                      if (s.end)
                                          s.end->on_frame(payload, s.now(),
                                                          since >= 0 ? s.wall(since) : -1.0);
                                  },
                              .heard =
                                  [&s](const Heard &h, double t) {
                                      (void)t;
                                      if (s.end) s.end->on_heard(h, s.now());
                                  },
                              .event =
                                  [&s](Receiver::Event e, const ReceptionReport &r) {
                                      if (s.links.observer) s.links.observer->receiver(e, r);
                                  }});
}

// Defined here, where Impl is complete, because the unique_ptr in the header needs the full type
// to delete it.
Station::~Station() = default;

double Station::now() const {
    return impl_->now();
}

void Station::run(LinkEnd &end, const std::function<bool()> &done,
                  const std::function<void()> &between) {
    Impl &s = *impl_;
    {
        // Set before the receive thread starts, so that its first block already finds the machine
        // and a stop left from an earlier run does not end this one.
        std::lock_guard g(mutex_);
        s.end = &end;
        s.stop = false;
    }
    std::thread receiver([this, &s] {
        std::vector<int16_t> buf(capture_block);
        uint64_t overruns = 0;
        try {
            while (!s.stop) {
                // Read outside the lock: a wait for samples must not hold up the ticks. A count of
                // zero ends the loop, and with it the session.
                const std::size_t n = s.links.source.read(buf.data(), buf.size());
                if (n == 0) break;
                std::lock_guard g(mutex_);
                s.modem->feed(std::span(buf.data(), n));
                // The source's count is a running total, so the log gets the difference: 300 and
                // then 450 is logged as 150 more.
                if (s.links.source.overruns() != overruns) {
                    s.log("warning: capture lost " +
                          std::to_string(s.links.source.overruns() - overruns) + " samples");
                    overruns = s.links.source.overruns();
                }
            }
        } catch (const std::exception &e) {
            std::lock_guard g(mutex_);
            // An exception that left the thread's function would terminate the program; its text
            // is kept for run() to throw in the caller's thread.
            s.failure = e.what();
        }
        // Reached on end of input and on failure alike, so the main loop does not go on without
        // reception.
        s.stop = true;
    });

    // The receive thread ends with run(), on every way out.
    struct JoinOnExit {
        // Needed for exceptions out of done(), between() or the keying: destroying a thread that
        // is still joinable terminates the program. After the normal join below, joinable() is
        // false and nothing happens.
        Impl &s;
        std::thread &t;
        ~JoinOnExit() {
            s.stop = true;
            if (t.joinable()) t.join();
        }
    } joined{s, receiver};

    std::optional<Transmission> pending;
    double waiting_since = -1;
    while (!stop_requested() && !s.stop) {
        {
            std::lock_guard g(mutex_);
            if (done()) break;
            if (between) between();
            const bool busy = s.modem->busy();
            end.on_tick(s.now(), busy);
            s.report(end);
            // Channel access: never key up over another station. The
            // transmission is taken only when it can go, so that what is
            // heard meanwhile may still change it.
            if (!end.wants_to_transmit()) {
                waiting_since = -1;
            } else {
                if (waiting_since < 0) waiting_since = s.now();
                // The channel state is the one read before the tick, under the same lock, so no
                // block can be fed between the test and the taking of the transmission.
                if (!busy || s.now() - waiting_since >= s.links.max_defer) {
                    pending = end.next_transmission();
                    waiting_since = -1;
                }
            }
        }
        if (!pending) {
            std::this_thread::sleep_for(tick);
            continue;
        }
        // From here to on_sent() the lock is free, so the receive thread can keep feeding the
        // modem during a long transmission.
        Transmitter &tx = s.modem->transmitter(pending->rung);
        keyed_transmission(tx, Transceiver::stream(*pending), s.links.sink, s.links.ptt,
                           s.links.txdelay, s.links.txtail, true);
        pending.reset();
        std::lock_guard g(mutex_);
        end.on_sent(s.now());
        s.report(end);
    }
    s.stop = true;
    // Joined before the lock is taken: the receive thread may itself be waiting for the lock, and
    // holding it here would block both for good.
    receiver.join();
    std::lock_guard g(mutex_);
    s.end = nullptr;
    if (!s.failure.empty()) throw Error(s.failure);
}

}  // namespace chorus::arq
