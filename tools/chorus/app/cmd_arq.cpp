// chorus arq: file transfer between two stations with answers, repair and
// a setting that follows the channel. `listen` waits for calls, `send`
// calls and sends files; this file opens the devices and reports, the
// session itself is arqcaller/arqlistener on arqstation.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "app/airoptions.h"
#include "app/commands.h"
#include "app/stationdisplays.h"
#include "arq/arqcaller.h"
#include "arq/arqcontrol.h"
#include "arq/arqladder.h"
#include "arq/arqlistener.h"
#include "arq/arqstation.h"
#include "audio/liveaudio.h"
#include "base/io.h"
#include "delivery/inbox.h"

namespace chorus {

namespace {

struct ArqArgs {
    std::string call;
    std::string device = "default";
    std::string capture_device, playback_device;
    KeyingOptions keying;
    std::string plugin;
    arq::LinkTiming timing;
    bool verbose = false;
    DisplayOptions display;
    // listen
    std::string folder = ".";
    bool once = false;
    bool force = false;
    int control_port = -1;
    std::string control_bind = "localhost";
    // send
    std::vector<std::string> files;
    std::string to;
    std::size_t block = fileframes::default_block;
};

std::string checked_call(const std::string &text, const char *option) {
    const auto c = arq::normal_call(text);
    if (!c)
        throw Error(std::string(option) + " '" + text +
                    "': not a call sign (1 to 10 letters, digits, '-' or '/')");
    return *c;
}

// The devices and keying of a station, shown to its displays.
struct Ends {
    std::unique_ptr<AudioSource> source;
    std::unique_ptr<LiveSink> sink;
    std::unique_ptr<Ptt> key;
    std::unique_ptr<Ptt> ptt;  // the key, observed
    StationObserver *observer = nullptr;
};

// The displays of an ARQ station: they show the ladder's control setting,
// where calls arrive, until a session moves to another.
std::unique_ptr<StationDisplays> make_displays(const Plugin &plugin, const ArqArgs &a,
                                               const std::string &folder) {
    return std::make_unique<StationDisplays>(plugin, a.display, a.keying, ModemParams{},
                                             arq::ladder()[arq::control_rung].settings(), folder);
}

Ends open_ends(const ArqArgs &a, StationDisplays &displays) {
    Ends e;
    e.source = std::make_unique<LiveSource>(a.capture_device.empty() ? a.device : a.capture_device);
    displays.open(e.source->rate(), "");
    if (displays.active()) {
        e.source = displays.observe(std::move(e.source));
        e.observer = &displays.observers();
    }
    e.sink = std::make_unique<LiveSink>(a.playback_device.empty() ? a.device : a.playback_device);
    e.key = open_ptt_option(a.keying.ptt);
    e.ptt = std::make_unique<ObservedPtt>(*e.key, displays.observers());
    return e;
}

arq::StationRadio links_of(const Ends &e, const ArqArgs &a) {
    arq::StationRadio l{*e.source, *e.sink, *e.ptt};
    l.txdelay = std::chrono::milliseconds(a.keying.txdelay_ms);
    l.txtail = std::chrono::milliseconds(a.keying.txtail_ms);
    l.observer = e.observer;
    return l;
}

// Each line on standard error with the station's time, and on the displays.
std::function<void(const std::string &)> stamped(const std::string &call,
                                                 const arq::Station *&station,
                                                 StationObserver &displays) {
    return [call, &station, &displays](const std::string &line) {
        std::fprintf(stderr, "[%7.2f s] %s: %s\n", station ? station->now() : 0.0, call.c_str(),
                     line.c_str());
        std::fflush(stderr);
        displays.note(line);
    };
}

void run_listen(const ArqArgs &a) {
    const std::string call = checked_call(a.call, "--call");
    install_stop_handler();
    StopSignalsBlocked signals_to_main_thread;
    const Plugin &plugin = load_plugin(a.plugin);
    const auto displays = make_displays(plugin, a, a.folder);
    Ends ends = open_ends(a, *displays);
    Inbox inbox({a.folder, "", a.force, false}, stderr);
    auto earlier = inbox.load_state();

    const arq::Station *clock = nullptr;
    const auto log = stamped(call, clock, displays->observers());
    arq::Listener listener(
        {call, a.timing},
        {.store =
             [&inbox, &displays](const reassembly::FileAssembly &r,
                                 const reassembly::Delivered &d) {
                 const bool kept = inbox.deliver(r, d);
                 if (kept) displays->observers().file(inbox.last_written(), d.content.size());
                 return kept;
             },
         .keep =
             [&inbox](const std::vector<const reassembly::FileAssembly *> &p) { inbox.keep(p); }},
        log);
    listener.seed(std::move(earlier));
    arq::Station station(plugin, links_of(ends, a), log);
    clock = &station;
    std::unique_ptr<arq::ControlServer> server;
    std::unique_ptr<arq::ControlledEnd> desk;
    if (a.control_port >= 0) {
        server = std::make_unique<arq::ControlServer>(
            arq::ControlOptions{static_cast<uint16_t>(a.control_port), a.control_bind, 8});
        desk = std::make_unique<arq::ControlledEnd>(
            arq::ControlledEnd::Options{
                .call = call,
                .timing = a.timing,
                .block = a.block,
                .read = [](const std::string &path) { return read_file(path); },
                .event = [&server](const std::string &l) { server->broadcast(l); },
                .log = log},
            listener);
    }
    std::printf("chorus arq: %s listening on %s, PTT %s\n", call.c_str(),
                ends.source->describe().c_str(), ends.ptt->describe().c_str());
    if (server)
        std::printf("chorus arq: control on TCP port %u (%s)\n", server->port(),
                    a.control_bind.c_str());
    std::fflush(stdout);
    signals_to_main_thread.unblock();

    arq::LinkEnd &end = desk ? static_cast<arq::LinkEnd &>(*desk) : listener;
    station.run(
        end, [&] { return a.once && listener.sessions_ended() > 0 && !(desk && desk->calling()); },
        [&] {
            if (server)
                server->poll(
                    [&](const std::string &line) { return desk->command(line, station.now()); });
        });
    inbox.keep(listener.pending());
    for (const auto *r : listener.pending())
        if (!inbox.state_path(r->id()).empty())
            log("kept " + inbox.state_path(r->id()) + " for a later session");
    if (a.once && listener.last_outcome().find("disconnected") == std::string::npos)
        set_exit_status(exit_incomplete);
}

void run_send(const ArqArgs &a) {
    const std::string call = checked_call(a.call, "--call");
    const std::string to = checked_call(a.to, "--to");
    std::vector<arq::OutgoingFile> files;
    for (const auto &path : a.files)
        files.push_back({std::filesystem::path(path).filename().string(), read_file(path)});
    install_stop_handler();
    StopSignalsBlocked signals_to_main_thread;
    const Plugin &plugin = load_plugin(a.plugin);
    const auto displays = make_displays(plugin, a, ".");
    Ends ends = open_ends(a, *displays);

    const arq::Station *clock = nullptr;
    const auto log = stamped(call, clock, displays->observers());
    arq::CallerOptions config;
    config.call = call;
    config.to = to;
    config.session = static_cast<uint16_t>(std::random_device{}());
    config.timing = a.timing;
    config.block = a.block;
    arq::Caller caller(config, std::move(files), log);
    arq::Station station(plugin, links_of(ends, a), log);
    clock = &station;
    signals_to_main_thread.unblock();
    caller.start(station.now());
    station.run(caller, [&] { return caller.finished(); });
    if (!caller.finished()) throw Error("interrupted");
    for (const auto &r : caller.reports()) std::printf("%s\n", arq::report_line(r).c_str());
    if (!caller.succeeded()) {
        std::printf("outcome: given up: %s\n", caller.failure().c_str());
        set_exit_status(exit_incomplete);
    } else {
        std::printf("outcome: complete\n");
    }
}

void add_station_options(CLI::App &cmd, ArqArgs &a) {
    cmd.add_option("--call", a.call, "this station's call sign (sent in every transmission)")
        ->required();
    cmd.add_option("--device", a.device, "sound device for capture and playback (chorus devices)")
        ->capture_default_str();
    cmd.add_option("--capture-device", a.capture_device, "capture device, if not --device");
    cmd.add_option("--playback-device", a.playback_device, "playback device, if not --device");
    add_keying_options(cmd, a.keying);
    cmd.add_option("--tries", a.timing.tries,
                   "tries of a call, poll or disconnect before giving up")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    cmd.add_option("--reply-wait", a.timing.reply_slack,
                   "seconds to wait for a reply beyond its air time")
        ->check(CLI::Range(0.5, 600.0))
        ->capture_default_str();
    cmd.add_option("--idle-timeout", a.timing.idle_timeout,
                   "seconds of silence from the other station that end a session")
        ->check(CLI::Range(5.0, 86400.0))
        ->capture_default_str();
    add_plugin_option(cmd, a.plugin);
    add_display_options(cmd, a.display, false);
}

}  // namespace

void register_arq(CLI::App &app) {
    auto *arq = app.add_subcommand(
        "arq",
        "File transfer between two stations: answers, repair and a speed that follows "
        "the channel (docs/arq.md)");
    arq->require_subcommand(1);

    auto l = std::make_shared<ArqArgs>();
    auto *listen = arq->add_subcommand("listen", "Wait for calls and receive their files");
    add_station_options(*listen, *l);
    listen
        ->add_option("-d,--dir", l->folder,
                     "folder for received files and the state of incomplete ones")
        ->type_name("DIR");
    listen->add_flag("--once", l->once, "end after one session");
    listen->add_flag("--force", l->force, "overwrite existing files instead of adding .1, .2");
    listen
        ->add_option("--control-port", l->control_port,
                     "serve the control line protocol (docs/arq.md) on this TCP port; 0 picks "
                     "a free one")
        ->check(CLI::Range(0, 65535));
    listen
        ->add_option("--control-bind", l->control_bind,
                     "address of the control port: localhost, any, or an address")
        ->capture_default_str();
    listen->callback([l] { run_listen(*l); });

    auto s = std::make_shared<ArqArgs>();
    auto *send = arq->add_subcommand("send", "Call a station and send it files");
    add_station_options(*send, *s);
    send->add_option("FILE", s->files, "files to send")->required()->check(CLI::ExistingFile);
    send->add_option("--to", s->to, "the listening station's call sign")->required();
    send->add_option("--block", s->block, "block size in bytes")
        ->check(CLI::Range(std::size_t{16}, fileframes::max_block))
        ->capture_default_str();
    send->callback([s] { run_send(*s); });
}

}  // namespace chorus
