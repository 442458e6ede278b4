// chorus mail: a station for Winlink mail clients (Pat and others that
// drive an HF TNC over TCP). The client talks to the host interface on the
// command and data ports; the station links to another one with a stream
// link (docs/arq.md, "Mail"). This file opens the devices and the ports;
// mail/hostlink.h is the station's logic, mail/hostserver.h its sockets.
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "app/airoptions.h"
#include "app/commands.h"
#include "arq/arqladder.h"
#include "arq/arqstation.h"
#include "audio/liveaudio.h"
#include "mail/hostlink.h"
#include "mail/hostserver.h"

namespace chorus {

namespace {

// Connects a sound device, a PTT and a TCP host interface to one ARQ station and runs it. run_mail
// builds the parts in order of dependence: devices and PTT, then server and link, then the station
// over them. While the station runs, it polls the server, which exchanges data with the link.
// Keying goes through NoticePtt, which also informs the link and flushes the server. Two pointers
// that stay null until the station exists let the log and the keying notice be set up before it.
struct MailArgs {
    std::string device = "default";
    // Left empty, each falls back to the common device, so one direction can be redirected alone.
    std::string capture_device, playback_device;
    KeyingOptions keying;
    std::string plugin;
    arq::LinkTiming timing;
    int port = mail::default_command_port;
    std::string bind = "localhost";
};

// Tells the client when the transmitter keys: a client that keys its own
// radio does so when it reads the line.
class NoticePtt final : public Ptt {
public:
    // Keeps a reference to the inner PTT, which must outlive this object.
    NoticePtt(Ptt &inner, std::function<void(bool)> notice)
        : inner_(inner), notice_(std::move(notice)) {}
    void set(bool transmit) override {
        // The notice goes out before keying and, on release, after unkeying, so that the notices
        // enclose the whole time the inner PTT is on.
        if (transmit) notice_(true);
        inner_.set(transmit);
        if (!transmit) notice_(false);
    }
    std::string describe() const override { return inner_.describe(); }

private:
    Ptt &inner_;
    std::function<void(bool)> notice_;
};

// Uses the rung a link starts on, not the widest of the ladder. The difference of the band edges
// is rounded to the nearest hertz: 2400.6 becomes 2401.
int signal_width_hz() {
    const ModemSettings s = arq::ladder()[arq::start_rung()].settings();
    return static_cast<int>(std::lround(s.band_edge_hz() - s.band_bottom_hz()));
}

void run_mail(const MailArgs &a) {
    install_stop_handler();
    // Stands before the devices and ports are opened because a new thread inherits the signal mask
    // of its creator: threads started from here on leave the stop signals to the main thread,
    // which takes them again at unblock.
    StopSignalsBlocked signals_to_main_thread;
    const Plugin &plugin = load_plugin(a.plugin);
    LiveSource source(a.capture_device.empty() ? a.device : a.capture_device);
    LiveSink sink(a.playback_device.empty() ? a.device : a.playback_device);
    auto ptt = open_ptt_option(a.keying.ptt);

    // Captured by reference, so the log sees the station as soon as it is set; lines logged before
    // that carry 0.00 s.
    const arq::Station *clock = nullptr;
    auto log = [&clock](const std::string &line) {
        std::fprintf(stderr, "[%7.2f s] %s\n", clock ? clock->now() : 0.0, line.c_str());
        std::fflush(stderr);
    };
    // The cast loses nothing, since the option allows 0 to 65534 only.
    mail::HostServer server({.bind = a.bind, .port = static_cast<uint16_t>(a.port), .log = log});
    // The session number callback refers to this object, so it is declared before the link and
    // outlives it. Each number is the low 16 bits of one draw.
    std::random_device random;
    mail::HostLink link({.version = "chorus " CHORUS_VERSION,
                         .timing = a.timing,
                         .bandwidth_hz = signal_width_hz(),
                         .session_number = [&random] { return static_cast<uint16_t>(random()); }},
                        log);
    arq::Station *running = nullptr;
    NoticePtt keyed(*ptt, [&](bool on) {
        // Keying before the station is complete gives no notice, as there is no lock to take yet.
        if (!running) return;
        // The link is changed and flushed under the station's lock. Flushing at once, rather than
        // at the next poll, lets the notice leave before the transmitter keys.
        std::lock_guard g(running->lock());
        link.keyed(on);
        server.flush(link);
    });
    // Takes the wrapper, not the bare PTT; otherwise the client would hear nothing of the keying.
    arq::StationRadio radio{source, sink, keyed};
    radio.txdelay = std::chrono::milliseconds(a.keying.txdelay_ms);
    radio.txtail = std::chrono::milliseconds(a.keying.txtail_ms);
    arq::Station station(plugin, radio, log);
    clock = &station;
    running = &station;
    // Prints the ports the server reports rather than the option, which may be 0 for a free pair.
    // The flush below matters to a program that waits for this line through a pipe.
    std::printf(
        "chorus mail: host interface on TCP ports %u (commands) and %u (data), %s; "
        "listening on %s, PTT %s\n",
        server.command_port(), server.data_port(), a.bind.c_str(), source.describe().c_str(),
        ptt->describe().c_str());
    std::fflush(stdout);
    signals_to_main_thread.unblock();
    // The first callback answers false every time, so nothing here asks for an end. The second
    // gives the server the station's clock, the same one that stamps the log.
    station.run(
        link, [] { return false; }, [&] { server.poll(link, station.now()); });
}

}  // namespace

void register_mail(CLI::App &app) {
    auto a = std::make_shared<MailArgs>();
    auto *cmd = app.add_subcommand(
        "mail",
        "A station for Winlink mail clients: the TNC host interface on TCP (commands on "
        "--port, data on the port above) over an ARQ stream link (docs/arq.md)");
    // The upper limit is 65534 because the data port is one higher and must still be a valid port
    // number.
    cmd->add_option("--port", a->port,
                    "command port; the data port is the one above it (0 picks a free pair)")
        ->check(CLI::Range(0, 65534))
        ->capture_default_str();
    cmd->add_option("--bind", a->bind, "address of the ports: localhost, any, or an address")
        ->capture_default_str();
    cmd->add_option("--device", a->device, "sound device for capture and playback (chorus devices)")
        ->capture_default_str();
    cmd->add_option("--capture-device", a->capture_device, "capture device, if not --device");
    cmd->add_option("--playback-device", a->playback_device, "playback device, if not --device");
    add_keying_options(*cmd, a->keying);
    // Stored directly in the link timing, whose own initial values appear as the defaults in the
    // help.
    cmd->add_option("--tries", a->timing.tries,
                    "tries of a poll or disconnect before the link is given up")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    cmd->add_option("--reply-wait", a->timing.reply_slack,
                    "seconds to wait for an answer beyond its air time")
        ->check(CLI::Range(0.5, 600.0))
        ->capture_default_str();
    add_plugin_option(*cmd, a->plugin);
    cmd->callback([a] { run_mail(*a); });
}

}  // namespace chorus
