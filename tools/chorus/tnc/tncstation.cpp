/*
 * Joins client servers, demodulator and transmitter into one running station. Captured audio goes
 * through the receiver, whose callbacks update the carrier flag and pass frames to the clients;
 * client frames go into the channel-access queue, whose thread calls back into transmit(). The
 * threads meet in that queue, a few atomics and the failure text. start() must come before
 * serve(), which stays on the caller's thread and shuts the others down in order.
 */
#include "tnc/tncstation.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>

#include "base/error.h"
#include "modem/hdlc.h"
#include "session/keyedtransmission.h"
#include "tnc/ax25.h"

#include "base/logline.h"
#include "base/plural.h"
#include "base/stop.h"
#include "modem/receivesettings.h"
#include "session/session.h"

namespace chorus {

namespace {

using namespace std::chrono;

constexpr std::size_t capture_block = 1024;

// Reads a recording no faster than it would play, so that the TNC behaves
// on it as on the air (clients connected later still hear what comes later
// in the file).
class Pacer {
public:
    explicit Pacer(unsigned rate) : rate_(rate), t0_(steady_clock::now()) {}
    // The deadline is computed from the total sample count and the start time, so sleep errors do
    // not add up. At 8000 Hz, one block of 1024 samples is due at 128 ms and the second at 256 ms.
    void after(std::size_t n) {
        done_ += n;
        std::this_thread::sleep_until(t0_ + microseconds(done_ * 1000000 / rate_));
    }

private:
    uint64_t rate_;
    steady_clock::time_point t0_;
    uint64_t done_ = 0;
};

const char *plural(std::size_t n) {
    return n == 1 ? "" : "s";
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// Goes through the same KISS commands a client would send, so times are divided by 10 here and
// multiplied back in apply_kiss_param(): 300 ms travels as 30, and 305 ms comes out as 300.
void set_access_params(ChannelAccess &channel, const ChannelAccessOptions &p) {
    channel.set_param(kiss::txdelay, static_cast<uint8_t>(p.txdelay_ms / 10));
    channel.set_param(kiss::txtail, static_cast<uint8_t>(p.txtail_ms / 10));
    channel.set_param(kiss::persistence, static_cast<uint8_t>(p.persistence));
    channel.set_param(kiss::slottime, static_cast<uint8_t>(p.slottime_ms / 10));
    channel.set_param(kiss::fullduplex, p.fullduplex ? 1 : 0);
}

}  // namespace

TncStation::TncStation(const Plugin &plugin, const std::vector<ModemParams> &rx_settings,
                       const TncRadio &links, const TncStationOptions &settings)
    : links_(links),
      settings_(settings),
      log_([](const std::string &line) { log_line("chorus tnc: %s", line.c_str()); }),
      server_(settings.server),
      receiver_(plugin, rx_settings, links.source.rate(),
                {.frame = [this](std::span<const uint8_t> payload,
                                 double) { on_frame_received(payload); },
                 .event =
                     [this](Receiver::Event e, const ReceptionReport &r) {
                         if (e == Receiver::Event::found) rx_level_.take();  // noise before it
                         // Any event other than found or locked clears the flag. It is atomic
                         // because the transmit thread reads it through the carrier handler while
                         // the receive thread writes it.
                         carrier_ = e == Receiver::Event::found || e == Receiver::Event::locked;
                         if (e == Receiver::Event::lost) report_setting(r);
                         if (settings_.observer) settings_.observer->receiver(e, r);
                     },
                 .log =
                     [this](int level, std::string_view line, double) {
                         if (settings_.verbose || level == 0)
                             log_line("chorus tnc: %.*s", static_cast<int>(line.size()),
                                      line.data());
                     }}),
      channel_({.carrier = [this] { return carrier_.load(); },
                .transmit = [this](FrameBatch &&batch) { transmit(std::move(batch)); }},
               std::random_device{}()) {
    set_access_params(channel_, settings.access);
    // With port 0 agw_ stays empty, which is why the code below tests it before each use.
    if (settings.agw.port == 0) return;
    try {
        agw_.emplace(settings.agw, agw_hooks());
    } catch (const std::runtime_error &e) {
        if (settings.agw_port_named) throw;
        // The message says how to choose another port.
        log_line("chorus tnc: warning: %s; running without AGW", e.what());
    }
}

// These hooks reach only ChannelAccess methods that take its mutex, so the AGW thread can use the
// queue alongside the KISS clients. A full queue shows up as false from the transmit hook.
AgwServer::Handlers TncStation::agw_hooks() {
    AgwServer::Handlers h;
    h.transmit = [this](std::vector<uint8_t> f) { return channel_.enqueue(std::move(f)); };
    h.params = [this] { return channel_.params(); };
    h.queued = [this] { return channel_.queued(); };
    h.log = [](const std::string &line) { log_line("chorus tnc: %s", line.c_str()); };
    return h;
}

// Runs on the receive thread, inside receiver_.feed(). Taking the level here starts a new
// measurement, so a following frame in the same reception is shown with its own level.
void TncStation::on_frame_received(std::span<const uint8_t> frame) {
    ++frames_in_;
    const std::string monitor = ax25::monitor_line(frame);
    log_line("chorus tnc: rx [audio %s] %s", describe(rx_level_.take()).c_str(), monitor.c_str());
    server_.broadcast(frame);
    if (agw_) agw_->received(frame);
    if (settings_.observer) settings_.observer->packet(false, monitor, frame.size());
}

// An exception leaving a thread function would terminate the process, so it is turned into a
// station failure that serve() rethrows on the caller's thread. The receive and transmit loops do
// the same.
void TncStation::agw_loop() {
    try {
        while (!stop_) agw_->poll_once(200);
    } catch (const std::exception &e) {
        fail(e.what());
    }
}

TncStation::~TncStation() {
    // Only on the way out of an exception: serve() has joined them otherwise.
    if (receive_thread_.joinable() || transmit_thread_.joinable() || agw_thread_.joinable()) {
        // Destroying a thread that is still joinable terminates the process, so all of them are
        // joined here. fail() comes first because its stop request is what makes the sources
        // return; if an earlier failure was recorded, its text is kept.
        fail("stopped by an error");
        stop_ = true;
        channel_.wake();
        if (agw_) agw_->wake();
        if (agw_thread_.joinable()) agw_thread_.join();
        if (transmit_thread_.joinable()) transmit_thread_.join();
        if (receive_thread_.joinable()) receive_thread_.join();
    }
}

void TncStation::start() {
    receive_thread_ = std::thread(&TncStation::receive_loop, this);
    transmit_thread_ = std::thread(&TncStation::transmit_loop, this);
    if (agw_) agw_thread_ = std::thread(&TncStation::agw_loop, this);
}

// Needs start() first, since the threads are joined without a check and joining one that never ran
// throws.
void TncStation::serve() {
    while (!stop_requested()) {
        log_.tick();
        server_.poll_once(200, [this](const kiss::Frame &f) { on_client_frame(f); });
    }
    log_.flush();

    // Must be set before the wake calls, or a woken thread would find nothing changed and wait
    // again.
    stop_ = true;
    channel_.wake();
    if (agw_) {
        agw_->wake();
        agw_thread_.join();
    }
    transmit_thread_.join();  // the transmitter is released once this returns
    receive_thread_.join();   // the sources return at a stop request
    // The sink is completed only after the transmit thread has ended, as that thread writes to it,
    // and is left alone after a failure.
    if (!failed_) links_.sink.finish();
    print_counts();
    if (failed_) {
        std::lock_guard g(failure_mutex_);
        throw Error(failure_);
    }
}

void TncStation::receive_loop() {
    try {
        AudioSource &source = links_.source;
        std::vector<int16_t> buf(capture_block);
        std::optional<Pacer> pacer;
        if (links_.paced_source) pacer.emplace(source.rate());
        uint64_t overruns = 0;
        while (!stop_) {
            const std::size_t n = source.read(buf.data(), buf.size());
            if (n == 0) break;
            // The level is added before the block is fed, because feed() may deliver a frame at
            // once and that frame's report takes the level.
            rx_level_.add(std::span(buf.data(), n));
            receiver_.feed(std::span(buf.data(), n));
            if (pacer) pacer->after(n);
            // The source's count is cumulative, so the difference from the last value seen is
            // logged: going from 100 to 150 reports 50.
            if (source.overruns() != overruns) {
                log_line("chorus tnc: warning: capture lost %llu samples",
                         ull(source.overruns() - overruns));
                overruns = source.overruns();
            }
        }
        receiver_.finish();
        // No further receiver events will come to clear the flag. Left true, it would make
        // half-duplex channel access defer for ever, though clients are still served after the
        // input ends.
        carrier_ = false;
        if (!stop_ && !stop_requested())
            log_line(
                "chorus tnc: audio input ended; still serving clients and "
                "transmitting");
    } catch (const std::exception &e) {
        fail(e.what());
    }
}

void TncStation::transmit_loop() {
    try {
        channel_.run(stop_);
    } catch (const std::exception &e) {
        fail(e.what());
    }
}

// ChannelAccess::run() calls this without holding its mutex, which params() below needs to lock.
// The timing is read afresh here, so a change made since the channel was tested still applies.
void TncStation::transmit(FrameBatch &&batch) {
    const auto bytes = hdlc::transmission_stream(batch);
    const ChannelAccessOptions p = channel_.params();
    AudioSink &sink = links_.sink;
    const uint64_t underruns = sink.underruns();
    const auto t0 = steady_clock::now();
    keyed_transmission(links_.transmitter, bytes, sink, links_.ptt, milliseconds(p.txdelay_ms),
                       milliseconds(p.txtail_ms), links_.live_sink);
    const auto secs = duration<double>(steady_clock::now() - t0).count();
    // A stop request seen here makes the whole batch count as unsent: it is neither added to
    // frames_out_ nor reported to AGW clients or the observer.
    if (stop_requested()) {
        log_line("chorus tnc: transmission of %zu frame%s cut short by a stop request",
                 batch.size(), plural(batch.size()));
    } else {
        frames_out_ += batch.size();
        for (const auto &f : batch) {
            const std::string monitor = ax25::monitor_line(f);
            log_line("chorus tnc: tx %s", monitor.c_str());
            if (agw_) agw_->sent(f);
            if (settings_.observer) settings_.observer->packet(true, monitor, f.size());
        }
        log_line("chorus tnc: sent %zu frame%s (%zu bytes) in %.1f s", batch.size(),
                 plural(batch.size()), bytes.size(), secs);
    }
    if (sink.underruns() != underruns)
        log_line(
            "chorus tnc: warning: playback ran dry %llu times during that "
            "transmission",
            ull(sink.underruns() - underruns));
}

// Which setting the frames came with, where several are listened for, and
// a hint once when a strong signal decodes with none of those listened for.
void TncStation::report_setting(const ReceptionReport &r) {
    if (!r.setting.empty())
        log_line("chorus tnc: %llu frame%s sent with %s", ull(r.frames_good), plural(r.frames_good),
                 r.setting.c_str());
    // Once given, the hint is not repeated for the life of the station, while the setting line
    // above is still logged.
    if (hinted_) return;
    if (const auto hint = mismatch_hint(r, settings_.narrowed_by)) {
        log_line("chorus tnc: hint: %s", hint->c_str());
        hinted_ = true;
    }
}

// Called from the KISS server's poll on the serve() thread, which also prints the counts, so
// refused_ and other_port_ need no lock. Parameter commands use only the first payload byte and
// apply whatever port they name.
void TncStation::on_client_frame(const kiss::Frame &f) {
    if (f.command != kiss::data) {
        if (!f.payload.empty()) channel_.set_param(f.command, f.payload[0]);
        return;
    }
    // One radio channel: frames for other ports have nowhere to go.
    if (f.port != 0) {
        ++other_port_;
        return;
    }
    if (f.payload.empty()) return;
    if (!channel_.enqueue(f.payload)) {
        ++refused_;
        log_.report("queue full", "transmit queue full (" +
                                      std::to_string(ChannelAccess::max_queue) +
                                      " frames), frame dropped");
    }
}

void TncStation::fail(const std::string &what) {
    {
        std::lock_guard g(failure_mutex_);
        // Only the first text is kept, since later errors may merely follow from the wind-down. It
        // is stored before failed_ is set, so whoever sees the flag finds the text in place.
        if (failure_.empty()) failure_ = what;
    }
    failed_ = true;
    // The other threads and the sources wind down as on Ctrl-C.
    request_stop();
    // Ends the poll in serve(), which then sees the stop request, sets stop_ and wakes the
    // transmit thread.
    server_.wake();
    if (agw_) agw_->wake();
}

// Called after the threads are joined, so the totals are final. Refused frames include those for
// other ports as well as those that met a full queue.
void TncStation::print_counts() const {
    const auto counts = server_.counts();
    log_line(
        "chorus tnc: %s sent in %s, %llu received; capture "
        "overruns %llu, playback underruns %llu; client frames refused %llu, "
        "malformed %llu",
        counted(frames_out_, "frame").c_str(),
        counted(channel_.transmissions(), "transmission").c_str(), ull(frames_in_),
        ull(links_.source.overruns()), ull(links_.sink.underruns()), ull(refused_ + other_port_),
        ull(counts.oversize + counts.bad_escape));
    std::fflush(stderr);
}

}  // namespace chorus
