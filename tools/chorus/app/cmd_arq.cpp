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
#include "app/stationconfig.h"
#include "app/stationdisplays.h"
#include "arq/arqcaller.h"
#include "arq/arqcontrol.h"
#include "arq/arqladder.h"
#include "arq/arqlistener.h"
#include "arq/arqstation.h"
#include "audio/levelwatch.h"
#include "audio/liveaudio.h"
#include "base/io.h"
#include "base/logline.h"
#include "base/printable.h"
#include "delivery/inbox.h"
#include "delivery/untrustedshelf.h"

namespace chorus {

namespace {

// Shared by both commands, each with an instance of its own; the options of the other command keep
// their defaults.
struct ArqArgs {
    std::string call;
    std::string device = "default";
    // Empty means the one in device, separately for each direction.
    std::string capture_device, playback_device;
    KeyingOptions keying;
    double level_db = 0;
    std::string plugin;
    std::string config;
    std::string settings;  // the file read
    arq::LinkTiming timing;
    bool verbose = false;
    std::string key, trust;
    DisplayOptions display;
    // listen
    std::string folder = ".";
    bool once = false;
    bool force = false;
    // -1 means no control server, since 0 already stands for a free port chosen at start.
    int control_port = -1;
    std::string control_bind = "localhost";
    std::string send_dir;
    // send
    std::vector<std::string> files;
    std::string to;
    // Only send has an option for it. The calls a listener makes through its control port use this
    // default.
    std::size_t block = arq::CallerOptions{}.block;
};

// Turns a call sign into the form used from here on, or throws with the option's name in the
// message. An empty one is reported apart, as it may simply be missing from the settings.
std::string checked_call(const std::string &text, const char *option) {
    if (text.empty())
        throw Error(
            std::string(option) + " is needed" +
            (std::string(option) == "--call" ? " (or call in the station's settings)" : ""));
    const auto c = arq::normal_call(text);
    if (!c)
        throw Error(std::string(option) + " '" + text +
                    "': not a call sign (1 to 10 letters, digits, '-' or '/')");
    return *c;
}

// The station's key and the peers' (--key, --trust), read before any
// device is opened; null when neither is given.
std::shared_ptr<const arq::LinkKeys> link_keys(const ArqArgs &a) {
    if (a.key.empty() && a.trust.empty()) return nullptr;
    // A key alone is accepted and leaves the trust list as it starts out; a trust list alone is
    // refused, so code that finds trust given can count on keys->own being loaded.
    if (!a.trust.empty() && a.key.empty())
        throw Error(
            "--trust needs --key: sessions with the stations it lists are signed, "
            "and this station signs its part with its own key");
    auto keys = std::make_shared<arq::LinkKeys>();
    keys->own = signing::StationKey::load(a.key);
    if (!a.trust.empty()) keys->trust = signing::TrustFile::load(a.trust);
    return keys;
}

// A key signs for one call sign: the one the station uses on the air.
void check_key_call(const std::shared_ptr<const arq::LinkKeys> &keys, const std::string &call) {
    // The comparison is exact, so call has to be the result of checked_call() and not the text the
    // operator typed.
    if (keys && keys->own && keys->own->call() != call)
        throw Error("--key holds the key of " + keys->own->call() + ", not of " + call +
                    " (--call)");
}

// The devices and keying of a station, shown to its displays; its transmit
// audio at --level.
struct Ends {
    std::unique_ptr<AudioSource> source;
    std::unique_ptr<LiveSink> sink;
    // Built on *sink, as ptt is on *key. Members are destroyed in reverse order, so each wrapper
    // goes before what it wraps; keep the wrapped one declared first. Moving Ends leaves the heap
    // objects where they are, and the references stay good.
    std::unique_ptr<LevelledSink> levelled;
    std::unique_ptr<Ptt> key;
    std::unique_ptr<Ptt> ptt;  // the key, observed
    // Not owned: it belongs to the StationDisplays, which must outlive this. Null when no display
    // is active.
    StationObserver *observer = nullptr;
};

// The displays of an ARQ station: they show the ladder's control setting,
// where calls arrive, until a session moves to another.
std::unique_ptr<StationDisplays> make_displays(const Plugin &plugin, const ArqArgs &a,
                                               const std::string &folder) {
    return std::make_unique<StationDisplays>(plugin, a.display, a.keying, ModemParams{},
                                             arq::ladder()[arq::control_rung].settings(), folder);
}

// The source is opened first because the displays need its sample rate. Only an active display
// wraps the source and sets the observer, while the key is wrapped in every case.
Ends open_ends(const ArqArgs &a, StationDisplays &displays) {
    Ends e;
    e.source = std::make_unique<LiveSource>(a.capture_device.empty() ? a.device : a.capture_device);
    displays.open(e.source->rate(), "");
    if (displays.active()) {
        // observe() takes over the source and gives back the one to read from; the unwrapped
        // source is no longer reachable through Ends.
        e.source = displays.observe(std::move(e.source));
        e.observer = &displays.observers();
    }
    e.sink = std::make_unique<LiveSink>(a.playback_device.empty() ? a.device : a.playback_device);
    e.levelled = std::make_unique<LevelledSink>(*e.sink, a.level_db, nullptr);
    e.key = open_ptt_option(a.keying.ptt);
    e.ptt = std::make_unique<ObservedPtt>(*e.key, displays.observers());
    return e;
}

// The radio works on the objects that e owns, so e must stay alive as long as the station built
// from the result.
arq::StationRadio links_of(const Ends &e, const ArqArgs &a) {
    arq::StationRadio l{*e.source, *e.levelled, *e.ptt};
    l.txdelay = std::chrono::milliseconds(a.keying.txdelay_ms);
    l.txtail = std::chrono::milliseconds(a.keying.txtail_ms);
    l.observer = e.observer;
    return l;
}

// Each line on standard error with the station's time, and on the displays.
std::function<void(const std::string &)> stamped(const std::string &call,
                                                 const arq::Station *&station,
                                                 StationObserver &displays) {
    // The time of day for the operator's log, the session's own clock for
    // its waits and air times.
    return [call, &station, &displays](const std::string &line) {
        // station refers to the caller's pointer variable, not to a copy of it. The log can thus
        // be made before the station exists: until the caller sets the pointer, lines show 0.00 s.
        // That variable and the displays must outlive the returned function.
        log_line("[%7.2f s] %s: %s", station ? station->now() : 0.0, call.c_str(), line.c_str());
        displays.note(line);
    };
}

using FileStore = std::function<std::optional<std::string>(const reassembly::FileAssembly &,
                                                           const reassembly::Delivered &)>;

// Where the listener keeps a proved file: the inbox, or with a trust file
// and no trusted signature on it, the untrusted shelf. The name it went
// under is relative to the output folder (untrusted/NAME for the shelf).
FileStore file_store(Inbox &inbox, UntrustedShelf &shelf,
                     const std::optional<signing::SignatureBook> &signatures,
                     StationDisplays &displays, const arq::LinkLog &log) {
    // signatures is captured by reference, because signatures arriving during the session are
    // added to the same book and have to be there when the file is judged. The inbox, shelf and
    // displays are references as well and must outlive the store.
    return [&inbox, &shelf, &signatures, &displays, log](
               const reassembly::FileAssembly &r,
               const reassembly::Delivered &d) -> std::optional<std::string> {
        const auto filename = [](const std::string &path) {
            return std::filesystem::path(path).filename().string();
        };
        // Without a trust file there is no book, and each file goes to the inbox without a
        // verdict.
        if (signatures) {
            const auto verdict = signatures->judge(d.manifest.hash);
            // The name was chosen by the sender, so it is reduced and its control characters
            // escaped before it is logged.
            log("'" + escape_controls(fileframes::safe_name(d.manifest.name)) +
                "': " + verdict.describe());
            if (!verdict.trusted()) {
                // An empty result tells the listener that nothing was stored; it is not the same
                // as a file put on the shelf, which returns a name.
                if (!shelf.deliver(r, d, verdict)) return std::nullopt;
                // For a file written as DIR/untrusted/a.txt this gives untrusted/a.txt. The name
                // is taken from last_written(), since the file on disk may be called a.txt.1 when
                // a.txt existed.
                return (std::filesystem::path(untrusted_folder) / filename(shelf.last_written()))
                    .string();
            }
        }
        if (!inbox.deliver(r, d)) return std::nullopt;
        // Only files that reach the inbox are announced to the displays; those on the shelf
        // returned above.
        displays.observers().file(inbox.last_written(), d.content.size());
        return filename(inbox.last_written());
    };
}

// Checks the call sign and keys before touching any device, then builds the log, listener, station
// and optional control server in the order they depend on each other. After the run it stores
// incomplete files and sets the exit status.
void run_listen(const ArqArgs &a) {
    const std::string call = checked_call(a.call, "--call");
    const auto keys = link_keys(a);
    check_key_call(keys, call);
    install_stop_handler();
    // New threads inherit the signal mask of the thread that starts them. Stop signals stay
    // blocked while devices, displays and server are set up, and are let through further down for
    // this thread alone.
    StopSignalsBlocked signals_to_main_thread;
    const Plugin &plugin = load_plugin(a.plugin);
    const auto displays = make_displays(plugin, a, a.folder);
    Ends ends = open_ends(a, *displays);
    Inbox inbox({a.folder, "", a.force, false}, stderr);
    auto earlier = inbox.load_state();
    // With a trust file, files no trusted key signed go to untrusted/.
    std::optional<signing::SignatureBook> signatures;
    // The book stays empty without --trust, and both file_store() and the signature callback test
    // for that.
    if (keys && !a.trust.empty()) signatures.emplace(keys->trust);
    UntrustedShelf shelf(a.folder, a.force, false, stderr);

    // The listener and the station both need the log, and the log needs the station for its times.
    // The null pointer breaks the circle and is filled in once the station exists.
    const arq::Station *clock = nullptr;
    const auto log = stamped(call, clock, displays->observers());
    if (!a.settings.empty()) log("settings from " + a.settings);
    arq::Listener listener(
        {call, a.timing, keys},
        {.store = file_store(inbox, shelf, signatures, *displays, log),
         .keep =
             [&inbox](const std::vector<const reassembly::FileAssembly *> &p) { inbox.keep(p); },
         .signature =
             [&signatures](std::span<const uint8_t> payload) {
                 if (signatures) signatures->add(payload);
             }},
        log);
    // Incomplete files from earlier runs are handed over before the station runs, so that the
    // first session can already build on them.
    listener.seed(std::move(earlier));
    arq::Station station(plugin, links_of(ends, a), log);
    clock = &station;
    std::unique_ptr<arq::ControlServer> server;
    std::unique_ptr<arq::ControlledEnd> desk;
    if (a.control_port >= 0) {
        // Declared before desk and so destroyed after it, which matters because the desk's event
        // callback uses the server.
        server = std::make_unique<arq::ControlServer>(
            arq::ControlOptions{static_cast<uint16_t>(a.control_port), a.control_bind, 8});
        // Wraps the listener instead of replacing it: calls from outside are still received by it,
        // while the desk adds the transfers ordered over the control port.
        desk = std::make_unique<arq::ControlledEnd>(
            arq::ControlledEnd::Options{
                .call = call,
                .timing = a.timing,
                .block = a.block,
                .send_dir = a.send_dir,
                .read = nullptr,
                .event = [&server](const std::string &l) { server->broadcast(l); },
                .log = log,
                .keys = keys},
            listener);
    }
    // In the station's log, one stream with the rest.
    log_line("chorus arq: %s listening on %s, PTT %s", call.c_str(),
             ends.source->describe().c_str(), ends.ptt->describe().c_str());
    if (server)
        log_line("chorus arq: control on TCP port %u (%s)", server->port(), a.control_bind.c_str());
    signals_to_main_thread.unblock();

    // The station drives one end only: the desk when there is a control port, otherwise the
    // listener itself.
    arq::LinkEnd &end = desk ? static_cast<arq::LinkEnd &>(*desk) : listener;
    // With --once the run ends after the first finished session, but not while the desk is calling
    // another station.
    station.run(
        end, [&] { return a.once && listener.sessions_ended() > 0 && !(desk && desk->calling()); },
        [&] {
            if (!server) return;
            // The client is passed along with its line, because some answers come later: the loop
            // below collects them in each turn and returns each to the client that it names.
            server->poll([&](arq::ControlClient client, const std::string &line) {
                return desk->command(line, station.now(), client);
            });
            for (const auto &answer : desk->answers(station.now()))
                server->answer(answer.client, answer.lines);
        });
    // Saved once more after the run, so that a stop in the middle of a session does not lose what
    // had arrived. Only files that have a state path are then reported as kept.
    inbox.keep(listener.pending());
    for (const auto *r : listener.pending())
        if (!inbox.state_path(r->id()).empty())
            log("kept " + inbox.state_path(r->id()) + " for a later session");
    // The exit status depends on the word "disconnected" in the listener's outcome text; rewording
    // that text would make good sessions count as incomplete.
    if (a.once && listener.last_outcome().find("disconnected") == std::string::npos)
        set_exit_status(exit_incomplete);
}

// Reads all files into memory before opening a device, so an unreadable one fails with nothing
// transmitted. Then it makes the call and runs the station until the caller is finished or the run
// is stopped.
void run_send(const ArqArgs &a) {
    const std::string call = checked_call(a.call, "--call");
    const std::string to = checked_call(a.to, "--to");
    const auto keys = link_keys(a);
    check_key_call(keys, call);
    std::vector<arq::OutgoingFile> files;
    // Only the last part of the path goes on the air: /home/me/a.txt is sent as a.txt. Two files
    // of the same name from different folders therefore go out under one name.
    for (const auto &path : a.files)
        files.push_back({std::filesystem::path(path).filename().string(), read_file(path)});
    install_stop_handler();
    StopSignalsBlocked signals_to_main_thread;
    const Plugin &plugin = load_plugin(a.plugin);
    const auto displays = make_displays(plugin, a, ".");
    Ends ends = open_ends(a, *displays);

    const arq::Station *clock = nullptr;
    const auto log = stamped(call, clock, displays->observers());
    if (!a.settings.empty()) log("settings from " + a.settings);
    arq::CallerOptions config;
    config.call = call;
    config.to = to;
    // The cast keeps 16 bits of the random number, so session ids lie between 0 and 65535.
    config.session = static_cast<uint16_t>(std::random_device{}());
    config.timing = a.timing;
    config.block = a.block;
    config.keys = keys;
    arq::Caller caller(config, std::move(files), log);
    arq::Station station(plugin, links_of(ends, a), log);
    clock = &station;
    signals_to_main_thread.unblock();
    // Needs the station's clock, so it comes after the station is built, and it must precede the
    // run, which only carries on a call already begun.
    caller.start(station.now());
    station.run(caller, [&] { return caller.finished(); });
    // The run can also return because of a stop signal. Then there is no outcome to report, and an
    // error is raised instead of printing partial results.
    if (!caller.finished()) throw Error("interrupted");
    // Reports and outcome go to standard output, apart from the log on standard error, so that a
    // script can read them.
    for (const auto &r : caller.reports()) std::printf("%s\n", arq::report_line(r).c_str());
    // Giving up is an ordinary outcome: the reports are already printed, and only the exit status
    // tells it from success.
    if (!caller.succeeded()) {
        std::printf("outcome: given up: %s\n", caller.failure().c_str());
        set_exit_status(exit_incomplete);
    } else {
        std::printf("outcome: complete\n");
    }
}

// The options write into a when the command line is parsed, long after this returns, so a must
// still exist then.
void add_station_options(CLI::App &cmd, ArqArgs &a) {
    // Not required of the command line: the station's settings may give it.
    cmd.add_option("--call", a.call, "this station's call sign (sent in every transmission)");
    // capture_default_str() records the value held at this moment, so the help shows the initial
    // values of ArqArgs; a preset has to be made before this call.
    cmd.add_option("--device", a.device, "sound device for capture and playback (chorus devices)")
        ->capture_default_str();
    cmd.add_option("--capture-device", a.capture_device, "capture device, if not --device");
    cmd.add_option("--playback-device", a.playback_device, "playback device, if not --device");
    add_keying_options(cmd, a.keying);
    add_level_option(cmd, a.level_db);
    cmd.add_option("--tries", a.timing.tries,
                   "tries of a call, poll or disconnect before giving up")
        ->check(NumberRange(1, 100))
        ->capture_default_str();
    cmd.add_option("--reply-wait", a.timing.reply_slack,
                   "seconds to wait for a reply beyond its air time")
        ->check(NumberRange(0.5, 600.0))
        ->capture_default_str();
    cmd.add_option("--idle-timeout", a.timing.idle_timeout,
                   "seconds of silence from the other station that end a session")
        ->check(NumberRange(5.0, 86400.0))
        ->capture_default_str();
    cmd.add_option("--key", a.key,
                   "this station's key (chorus key new, for the --call sign): files go out "
                   "signed, and calls to or from stations in --trust are authenticated")
        ->type_name("KEYFILE");
    cmd.add_option("--trust", a.trust,
                   "peer keys by call sign (docs/usage.md): sessions with these stations "
                   "must be authenticated, their plain or forged link frames are refused; a "
                   "listener keeps files no trusted key signed apart, in untrusted/")
        ->type_name("FILE");
    add_plugin_option(cmd, a.plugin);
    add_display_options(cmd, a.display, false);
    add_config_option(cmd, a.config);
}

// The callback of listen or send: the station's settings, then run.
std::function<void()> after_settings(CLI::App &cmd, std::shared_ptr<ArqArgs> a,
                                     void (*run)(const ArqArgs &)) {
    // Holding the shared pointer by value keeps the arguments alive after register_arq() has
    // returned. cmd is only referenced and belongs to the application.
    return [&cmd, a, run] {
        // Read in the callback, when the command line has been parsed, and before run() checks the
        // call sign that the settings may supply. The result names the file for the log.
        a->settings = read_station_settings(cmd, a->config);
        run(*a);
    };
}

}  // namespace

// Sets up both commands but runs nothing; the work starts in the callbacks once parsing has
// succeeded.
void register_arq(CLI::App &app) {
    auto *arq = app.add_subcommand(
        "arq",
        "File transfer between two stations: answers, repair and a speed that follows "
        "the channel (docs/arq.md)");
    // Plain "chorus arq" is an error: exactly one of listen and send has to follow.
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
        ->check(NumberRange(0, 65535));
    listen
        ->add_option("--control-bind", l->control_bind,
                     "address of the control port: localhost, any, or an address")
        ->capture_default_str();
    listen
        ->add_option("--send-dir", l->send_dir,
                     "the folder whose files the control port's SEND may send (without it, "
                     "SEND is refused)")
        ->check(CLI::ExistingDirectory)
        ->type_name("DIR");
    listen->callback(after_settings(*listen, l, run_listen));

    // A second instance, so that a value bound to an option of listen cannot show up in send.
    auto s = std::make_shared<ArqArgs>();
    auto *send = arq->add_subcommand("send", "Call a station and send it files");
    add_station_options(*send, *s);
    // Checked while parsing, so a mistyped name stops the command before run_send() starts.
    send->add_option("FILE", s->files, "files to send")->required()->check(CLI::ExistingFile);
    send->add_option("--to", s->to, "the listening station's call sign")->required();
    send->add_option("--block", s->block, "data bytes per frame")
        ->check(NumberRange(std::size_t{16}, fileframes::max_block))
        ->capture_default_str();
    send->callback(after_settings(*send, s, run_send));
}

}  // namespace chorus
