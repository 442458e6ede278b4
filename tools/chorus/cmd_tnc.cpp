// chorus tnc: a KISS TNC on a sound card (or on audio files and pipes).
//
// Three threads: the main one serves the KISS clients; a receive thread
// feeds captured audio to the demodulator and hands intact frames to every
// client; a transmit thread runs channel access and, when it may, keys the
// transmitter and plays the queued frames as one transmission.
#include "commands.h"
#include "hdlc.h"
#include "kissserver.h"
#include "liveaudio.h"
#include "onair.h"
#include "session.h"
#include "tnc.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <pthread.h>

namespace chorus {

namespace {

using namespace std::chrono;

// Samples per read. The receive loop looks at stop only between reads, so the block size also sets
// how soon it notices: at 48000 Hz, 1024 samples are about 21 ms.
constexpr std::size_t capture_block = 1024;

struct TncOptions {
    KissServerOptions server;
    std::string device = "default";
    std::string capture_device, playback_device;
    std::string input, output;
    unsigned rate = 0;
    std::string ptt = "vox";
    int txdelay_ms = default_txdelay_ms;
    int txtail_ms = default_txtail_ms;
    int persistence = TncParams{}.persistence;
    int slottime_ms = TncParams{}.slottime_ms;
    bool fullduplex = false;
    bool verbose = false;
    std::string plugin;
    ModemParams modem;
};

// A first fatal error of any thread ends the TNC.
class Failure {
public:
    // Both worker threads may fail, and the message kept is the first one. failed_ is raised last,
    // so a thread that sees failed() can already fetch the text with what().
    void set(const std::string &what) {
        std::lock_guard g(m_);
        if (what_.empty()) what_ = what;
        failed_ = true;
    }
    bool failed() const { return failed_; }
    std::string what() const {
        std::lock_guard g(m_);
        return what_;
    }

private:
    mutable std::mutex m_;
    std::string what_;
    std::atomic<bool> failed_{false};
};

// Reads a file no faster than it would play, so that the TNC behaves on a
// recording as it would on the air (clients connected later still hear
// what comes later in the file).
class Pacer {
public:
    explicit Pacer(unsigned rate) : rate_(rate), t0_(steady_clock::now()) {}
    // The due time comes from the total since the start, not from one sleep per block, so rounding
    // and late wake-ups do not add up. At 8000 Hz the first 1024 samples are due at 128 ms and the
    // next at 256 ms. If decoding fell behind, the due time is already past and the call returns
    // at once.
    void after(std::size_t n) {
        done_ += n;
        const auto due = t0_ + microseconds(done_ * 1000000 / rate_);
        std::this_thread::sleep_until(due);
    }

private:
    uint64_t rate_;
    steady_clock::time_point t0_;
    uint64_t done_ = 0;
};

// One encoder makes the whole batch a single bit stream, with flags before the first frame and
// after the last, so that one keying of the transmitter carries all of it.
std::vector<uint8_t> hdlc_stream(const FrameBatch &batch) {
    hdlc::Encoder enc;
    enc.flags(lead_flags);
    for (const auto &f : batch) enc.frame(f);
    enc.flags(tail_flags);
    return enc.take();
}

// Ctrl-C and SIGTERM are taken by the main thread only (its poll() wakes
// at once). Every thread started meanwhile, the sound server's included,
// inherits the block, so a signal never interrupts a rig exchange or a
// device write half-way.
class StopSignalsBlocked {
public:
    // The old mask is kept for unblock(), which must run on this same thread, since
    // pthread_sigmask changes the mask of the calling thread.
    StopSignalsBlocked() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigaddset(&s, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &s, &old_);
    }
    ~StopSignalsBlocked() { unblock(); }
    // run_tnc calls this once its threads exist; if the set-up throws before that, the destructor
    // does it. done_ keeps a second call from setting the mask again.
    void unblock() {
        if (!done_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        done_ = true;
    }

private:
    sigset_t old_;
    bool done_ = false;
};

// Opens the audio, keying and KISS ends, starts the two worker threads, serves clients until a
// stop request or a failure, and then takes the threads down in order. The threads and callbacks
// hold references to the locals here, so these have to be declared before their users and outlive
// both threads.
void run_tnc(const TncOptions &o) {
    install_stop_handler();
    StopSignalsBlocked signals_to_main_thread;
    const Plugin &plugin = load_plugin(o.plugin);

    std::unique_ptr<AudioSource> source;
    std::unique_ptr<AudioSink> sink;
    const bool live_in = o.input.empty();
    const bool live_out = o.output.empty();
    if (live_in)
        source =
            std::make_unique<LiveSource>(o.capture_device.empty() ? o.device : o.capture_device);
    else
        source = open_source(o.input, o.rate ? o.rate : 8000);

    // The transmitter runs at the playback device's own rate; on a file or
    // pipe at --rate, else at the plug-in's preferred rate.
    std::unique_ptr<LiveSink> live_sink;
    if (live_out)
        live_sink =
            std::make_unique<LiveSink>(o.playback_device.empty() ? o.device : o.playback_device);
    // The two kinds of sink need opposite orders: a live one is opened first because its rate goes
    // into the transmitter, a file is opened afterwards because it is given the transmitter's
    // rate.
    Transmitter tx(plugin, o.modem, live_sink ? live_sink->rate() : o.rate);
    if (live_sink)
        sink = std::move(live_sink);
    else
        sink = open_sink(o.output, tx.rate());

    // The receiver needs only what shapes the waveform; how long the tune
    // phase and the preamble are is the transmitter's side.
    ModemParams rx_params = o.modem;
    rx_params.values[ModemParams::tunelen].reset();
    rx_params.values[ModemParams::prelen].reset();

    const std::unique_ptr<Ptt> ptt = open_ptt_option(o.ptt);

    KissServer server(o.server);
    // Written by the demodulator's events on the receive thread and read by channel access, hence
    // atomic.
    std::atomic<bool> carrier{false};
    std::atomic<uint64_t> frames_in{0}, frames_out{0};
    Receiver rx(plugin, rx_params, source->rate(),
                {.frame =
                     [&](std::span<const uint8_t> payload, double) {
                         ++frames_in;
                         std::fprintf(stderr, "chorus tnc: received %zu bytes\n", payload.size());
                         server.broadcast(payload);
                     },
                 .event =
                     [&](Receiver::Event e, const LinkReport &) {
                         carrier = e == Receiver::Event::found || e == Receiver::Event::locked;
                     },
                 .log =
                     [&](int level, std::string_view line, double) {
                         if (o.verbose || level == 0)
                             std::fprintf(stderr, "chorus tnc: %.*s\n",
                                          static_cast<int>(line.size()), line.data());
                     }});

    Failure failure;
    std::atomic<bool> stop{false};
    // The transmit callback names channel inside channel's own initialiser, so it must not run
    // before the constructor has returned; here run() starts later, on the transmit thread.
    ChannelAccess channel(
        {.carrier = [&] { return carrier.load(); },
         .transmit =
             [&](FrameBatch &&batch) {
                 const auto bytes = hdlc_stream(batch);
                 // Read afresh for each batch, as a client may have changed the times through
                 // set_param since the last one.
                 const TncParams p = channel.params();
                 const uint64_t under0 = sink->underruns();
                 const auto t0 = steady_clock::now();
                 keyed_transmission(tx, bytes, *sink, *ptt, milliseconds(p.txdelay_ms),
                                    milliseconds(p.txtail_ms), live_out);
                 const auto secs = duration<double>(steady_clock::now() - t0).count();
                 // After a stop request part of the batch may not have gone out, so it is reported
                 // as cut short and not added to frames_out.
                 if (stop_requested())
                     std::fprintf(stderr,
                                  "chorus tnc: transmission of %zu "
                                  "frame%s cut short by a stop request\n",
                                  batch.size(), batch.size() == 1 ? "" : "s");
                 else
                     frames_out += batch.size();
                 if (!stop_requested())
                     std::fprintf(stderr,
                                  "chorus tnc: sent %zu frame%s (%zu bytes) in "
                                  "%.1f s\n",
                                  batch.size(), batch.size() == 1 ? "" : "s", bytes.size(), secs);
                 if (sink->underruns() != under0)
                     std::fprintf(stderr,
                                  "chorus tnc: warning: playback ran dry %llu "
                                  "times during that transmission\n",
                                  static_cast<unsigned long long>(sink->underruns() - under0));
             }},
        std::random_device{}());
    // KISS carries times as one byte in units of 10 ms: 300 ms becomes 30, and 305 ms too, as the
    // division drops the rest. The ranges checked in register_tnc keep these casts from wrapping,
    // 2550 ms giving 255. The options take the same path as a client's later commands, which
    // replace them.
    channel.set_param(kiss::txdelay, static_cast<uint8_t>(o.txdelay_ms / 10));
    channel.set_param(kiss::txtail, static_cast<uint8_t>(o.txtail_ms / 10));
    channel.set_param(kiss::persistence, static_cast<uint8_t>(o.persistence));
    channel.set_param(kiss::slottime, static_cast<uint8_t>(o.slottime_ms / 10));
    channel.set_param(kiss::fullduplex, o.fullduplex ? 1 : 0);

    std::printf("chorus tnc: KISS on TCP port %u (%s)\n", server.port(), o.server.bind.c_str());
    if (!server.pty_path().empty())
        std::printf("chorus tnc: KISS on pseudo-terminal %s\n", server.pty_path().c_str());
    std::printf("chorus tnc: audio in %s, out %s, PTT %s\n", source->describe().c_str(),
                live_out ? static_cast<LiveSink &>(*sink).describe().c_str() : o.output.c_str(),
                ptt->describe().c_str());
    // stdout into a pipe is block buffered; without the flush a program that starts the TNC could
    // wait for the port or the pseudo-terminal path without seeing it.
    std::fflush(stdout);

    // Tells the shutdown below whether join() would return soon. It is set as the thread's last
    // act, after a failure too.
    std::atomic<bool> rx_done{false};
    std::thread receiver([&] {
        try {
            std::vector<int16_t> buf(capture_block);
            std::optional<Pacer> pacer;
            // Built in the thread itself, so its clock starts just before the first read. A sound
            // device sets its own pace and needs none.
            if (!live_in) pacer.emplace(source->rate());
            uint64_t overruns = 0;
            while (!stop) {
                const std::size_t n = source->read(buf.data(), buf.size());
                if (n == 0) break;
                rx.feed(std::span(buf.data(), n));
                if (pacer) pacer->after(n);
                if (source->overruns() != overruns) {
                    std::fprintf(stderr, "chorus tnc: warning: capture lost %llu samples\n",
                                 static_cast<unsigned long long>(source->overruns() - overruns));
                    overruns = source->overruns();
                }
            }
            // finish() may still report events, so the carrier is cleared after it. Left set, it
            // would keep the channel looking busy, as no later event would come to clear it.
            rx.finish();
            carrier = false;
            if (!stop && !stop_requested())
                std::fprintf(stderr,
                             "chorus tnc: audio input ended; still serving "
                             "clients and transmitting\n");
        } catch (const std::exception &e) {
            // An exception that left the thread function would end the process through
            // std::terminate. The failure is stored before the wake, so the main loop finds it
            // when poll_once returns.
            failure.set(e.what());
            server.wake();
        }
        rx_done = true;
    });
    std::thread transmitter([&] {
        try {
            channel.run(stop);
        } catch (const std::exception &e) {
            failure.set(e.what());
            server.wake();
        }
    });

    // Both threads now have the blocked mask, so signals may reach this one. One that came during
    // the set-up has been pending and is delivered here.
    signals_to_main_thread.unblock();
    uint64_t refused = 0, other_port = 0;
    while (!stop_requested() && !failure.failed()) {
        server.poll_once(200, [&](const kiss::Frame &f) {
            if (f.command == kiss::data) {
                // One radio channel: frames for other ports have nowhere to go.
                if (f.port != 0) {
                    ++other_port;
                    return;
                }
                if (f.payload.empty()) return;
                if (!channel.enqueue(f.payload)) {
                    ++refused;
                    std::fprintf(stderr,
                                 "chorus tnc: transmit queue full (%zu "
                                 "frames), frame dropped\n",
                                 ChannelAccess::max_queue);
                }
            } else if (!f.payload.empty()) {
                channel.set_param(f.command, f.payload[0]);
            }
        });
    }

    // stop has to be set before the wake: a thread woken earlier could find it false and go back
    // to waiting.
    stop = true;
    channel.wake();
    transmitter.join();  // the transmitter is released once this returns
    // A live capture returns at once; a pipe with nothing in it may never
    // return from its read, and nothing is left to lose by leaving it.
    for (int i = 0; i < 100 && !rx_done; ++i) std::this_thread::sleep_for(milliseconds(10));
    // The transmit thread has ended, so it no longer writes to the sink. After a failure the sink
    // may be the very thing that failed, and it is left alone.
    if (!failure.failed()) sink->finish();
    const auto counts = server.counts();
    std::fprintf(stderr,
                 "chorus tnc: %llu frames sent in %llu transmissions, %llu "
                 "received; capture overruns %llu, playback underruns %llu; "
                 "client frames refused %llu, malformed %llu\n",
                 static_cast<unsigned long long>(frames_out.load()),
                 static_cast<unsigned long long>(channel.transmissions()),
                 static_cast<unsigned long long>(frames_in.load()),
                 static_cast<unsigned long long>(source->overruns()),
                 static_cast<unsigned long long>(sink->underruns()),
                 static_cast<unsigned long long>(refused + other_port),
                 static_cast<unsigned long long>(counts.oversize + counts.bad_escape));
    std::fflush(stderr);
    // The receive thread is still in its read: join() would wait for it, and destroying a joinable
    // std::thread calls std::terminate. _Exit leaves without either, but also without flushing
    // stdio, hence the flushes before it.
    if (!rx_done) {
        std::fflush(stdout);
        std::_Exit(failure.failed() ? exit_error : exit_ok);
    }
    receiver.join();
    if (failure.failed()) throw Error(failure.what());
}

}  // namespace

void register_tnc(CLI::App &app) {
    // CLI11 writes into these fields during parsing, after this function has returned. The
    // callback's copy of the pointer keeps them alive until then.
    auto o = std::make_shared<TncOptions>();
    auto *cmd = app.add_subcommand("tnc",
                                   "Run a KISS TNC for packet applications on a sound card "
                                   "(or on audio files and pipes).");
    cmd->add_option("--port", o->server.port, "KISS TCP port (0 picks a free one)")
        ->capture_default_str();
    cmd->add_option("--bind", o->server.bind, "address to listen on: localhost, any, or an address")
        ->capture_default_str();
    cmd->add_flag("--pty", o->server.pty,
                  "also serve KISS on a pseudo-terminal (kernel AX.25: "
                  "kissattach PATH)");
    cmd->add_option("--device", o->device, "sound device for capture and playback (chorus devices)")
        ->capture_default_str();
    cmd->add_option("--capture-device", o->capture_device, "capture device, if not --device");
    cmd->add_option("--playback-device", o->playback_device, "playback device, if not --device");
    cmd->add_option("--input", o->input,
                    "receive from an audio file or - (raw 16-bit on stdin) "
                    "instead of a sound device");
    cmd->add_option("--output", o->output,
                    "transmit into an audio file or - (raw 16-bit on stdout) "
                    "instead of a sound device");
    cmd->add_option("--rate", o->rate,
                    "sample rate of raw input and of file output (Hz; default: "
                    "the plug-in's preferred rate)");
    cmd->add_option("--ptt", o->ptt,
                    "keying: vox, rts:DEV, dtr:DEV, -rts:DEV, -dtr:DEV, "
                    "hamlib:MODEL:PORT")
        ->capture_default_str();
    cmd->add_option("--txdelay", o->txdelay_ms,
                    "ms keyed before the audio (KISS TXDELAY overrides)")
        ->check(CLI::Range(0, 2550))
        ->capture_default_str();
    cmd->add_option("--txtail", o->txtail_ms, "ms keyed after the audio (KISS TXtail overrides)")
        ->check(CLI::Range(0, 2550))
        ->capture_default_str();
    cmd->add_option("--persist", o->persistence, "p-persistence P, 0..255: p = (P+1)/256")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    cmd->add_option("--slottime", o->slottime_ms, "slot time, ms")
        ->check(CLI::Range(0, 2550))
        ->capture_default_str();
    cmd->add_flag("--fullduplex", o->fullduplex, "transmit without listening for a carrier first");
    cmd->add_flag("-v,--verbose", o->verbose, "print the demodulator's diagnostic lines");
    add_plugin_option(*cmd, o->plugin);
    add_modem_options(*cmd, o->modem, true);
    cmd->callback([o] { run_tnc(*o); });
}

}  // namespace chorus
