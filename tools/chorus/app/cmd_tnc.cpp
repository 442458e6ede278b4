// chorus tnc: a KISS TNC on a sound card (or on audio files and pipes).
// This file opens the station's ends; tncstation.h runs it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/airoptions.h"
#include "app/commands.h"
#include "audio/levelwatch.h"
#include "audio/liveaudio.h"

#include "app/stationconfig.h"
#include "app/stationdisplays.h"
#include "app/tomlconfig.h"
#include "base/logline.h"
#include "modem/receivesettings.h"
#include "session/session.h"
#include "tnc/tncstation.h"

namespace chorus {

namespace {

// Filled in by the command line and then by the settings files. run_tnc works on its own copy, in
// which it completes the station part from the other fields.
struct TncOptions {
    TncStationOptions station;
    KeyingOptions keying;
    // Serves both directions; a capture or playback device named below replaces it for that
    // direction alone.
    std::string device = "default";
    std::string capture_device, playback_device;
    // Empty means a sound device, otherwise a file or "-". The two are independent, so the TNC can
    // hear a file and transmit on a sound card, or the reverse.
    std::string input, output;
    // 0 stands for "not given". A live end runs at its device's rate and ignores this.
    unsigned rate = 0;
    std::string plugin;
    ModemParams modem;
    std::string config;
    bool mode_given = false;
    double level_db = 0;
    DisplayOptions display;
};

// A KISS time parameter is a byte in 10 ms units.
constexpr int max_kiss_ms = 255 * 10;

// Picks the receiving end. With a sound device, --capture-device goes before --device, so naming
// one for capture leaves playback on --device.
std::unique_ptr<AudioSource> open_input(const TncOptions &o) {
    if (!o.input.empty()) return open_source(o.input, o.rate ? o.rate : 8000);
    return std::make_unique<LiveSource>(o.capture_device.empty() ? o.device : o.capture_device);
}

// The TNC's settings: --config or $CHORUS_CONFIG alone; else its own
// tnc.toml, then the station's file under it. The paths read, in order.
std::vector<std::string> read_settings(CLI::App &cmd, const TncOptions &o) {
    // The station page shows a live station: not when the audio is a file.
    StationUse use;
    // run_tnc refuses a station page together with --input. Leaving the key out here lets a
    // station file that names a page still serve such a run, while --web typed on the command line
    // meets the error. No settings file has been applied yet, so o.input is what the command line
    // gave.
    if (!o.input.empty()) use.left_out = {"--web"};
    // A variable that is set but empty counts as not set, so the default files are still looked
    // for.
    const char *env = std::getenv("CHORUS_CONFIG");
    if (!o.config.empty() || (env != nullptr && *env != '\0')) {
        // o.config may be empty here, when the variable alone is set; station_file then has to
        // find the name. The file named replaces both default files, which are not read at all.
        const std::string named = station_file(o.config);
        apply_station_settings(cmd, named, use);
        return {named};
    }
    std::vector<std::string> read;
    // The order is the precedence: a key in tnc.toml wins over the same key in station.toml, so
    // swapping the names would let the shared file override the TNC's own.
    for (const char *name : {"tnc.toml", "station.toml"}) {
        const std::string file = default_config_file(name);
        // An empty name means there is no such file. Both may be absent; the list returned is then
        // empty and no settings line is logged.
        if (file.empty()) continue;
        apply_station_settings(cmd, file, use);
        read.push_back(file);
    }
    return read;
}

// Opens both ends, wraps them and runs the station until serve returns. The wrappers and the
// station refer to locals declared above them, so the order of declarations is also the order of
// lifetimes: what is used must be declared before its user, to be destroyed after it.
void run_tnc(TncOptions o, const std::vector<std::string> &settings) {
    install_stop_handler();
    // A new thread inherits the signal mask of the thread that creates it. Blocking before the
    // devices and displays are opened keeps the stop signals away from threads started on the way,
    // until the main thread unblocks them for itself below.
    StopSignalsBlocked signals_to_main_thread;
    const Plugin &plugin = load_plugin(o.plugin);

    // Opened before the displays, which need its rate.
    std::unique_ptr<AudioSource> source = open_input(o);
    // The displays watch the audio heard, the packets and the keying.
    StationDisplays displays(plugin, o.display, o.keying, o.modem,
                             ModemSettings::receiver(receiver_params(o.modem)), ".");
    if (o.input.empty())
        displays.open(source->rate(), "");
    else if (!o.display.web.empty())
        throw Error("--web shows a live station: not with --input");
    // observe takes the source over and hands back one that the displays watch. This has to happen
    // before metered takes its reference to *source. The station gets a plain pointer into
    // displays, which therefore has to outlive it.
    if (displays.active()) {
        source = displays.observe(std::move(source));
        o.station.observer = &displays.observers();
    }
    // The transmitter runs at the playback device's own rate; on a file or
    // pipe at --rate, else at the plug-in's preferred rate.
    std::unique_ptr<LiveSink> live_sink;
    if (o.output.empty())
        live_sink =
            std::make_unique<LiveSink>(o.playback_device.empty() ? o.device : o.playback_device);
    // The transmitter settles the rate first and a file is then opened at tx.rate(), so a rate of
    // 0 is resolved here and does not reach open_sink.
    Transmitter tx(plugin, o.modem, live_sink ? live_sink->rate() : o.rate);
    // The name and the live flag are taken now because the next statement moves live_sink into
    // sink and leaves it null.
    const std::string sink_name = live_sink ? live_sink->describe() : o.output;
    const bool live_out = live_sink != nullptr;
    const std::unique_ptr<AudioSink> sink =
        live_sink ? std::move(live_sink) : open_sink(o.output, tx.rate());
    // ObservedPtt works on *key by reference, so key stays a separate owner and must outlive ptt.
    const std::unique_ptr<Ptt> key = open_ptt_option(o.keying.ptt);
    const std::unique_ptr<Ptt> ptt = std::make_unique<ObservedPtt>(*key, displays.observers());

    // AGW has no options but its port. It takes the address and limits of the KISS server, each
    // interface counting its own clients: --max-clients 8 allows 8 on each.
    o.station.agw.bind = o.station.server.bind;
    o.station.agw.max_clients = o.station.server.max_clients;
    o.station.agw.idle_timeout = o.station.server.idle_timeout;
    // The same keying times serve the displays and the channel access, so they are copied from the
    // one place where the options store them.
    o.station.access.txdelay_ms = o.keying.txdelay_ms;
    o.station.access.txtail_ms = o.keying.txtail_ms;
    // Every setting the options leave open is listened for at once.
    const ModemParams rx = receiver_params(o.modem);
    auto rx_settings = receive_settings(rx, o.mode_given);
    // As long as one setting fits the input's sample rate, those that do not are dropped; if none
    // fits, the list is left as it was.
    if (auto carried = carried_at(rx_settings, source->rate()); !carried.empty())
        rx_settings = std::move(carried);
    // Worked out from rx, where tunelen and prelen are cleared: here they say what is sent, so
    // they must not count as narrowing what is heard.
    o.station.narrowed_by = narrowing_options(rx, o.mode_given);
    // The input's level in the log now and then, clipping at once; the
    // output at --level.
    InputLevelLog input_log(source->rate(), o.input.empty());
    // Refers to both source and input_log, so it is declared after them. The station reads through
    // it, and each level it measures goes to the log.
    MeteredSource metered(*source, [&input_log](const AudioLevel &l) { input_log.heard(l); });
    LevelledSink levelled(*sink, o.level_db, nullptr);
    // paced_source is true for a named file alone: "rec.wav" gives true, "-" and a sound device
    // give false, as those two already arrive at a pace of their own.
    TncStation station(plugin, rx_settings,
                       {.source = metered,
                        // A pipe comes at its writer's pace already.
                        .paced_source = !o.input.empty() && o.input != "-",
                        .sink = levelled,
                        .live_sink = live_out,
                        .transmitter = tx,
                        .ptt = *ptt},
                       o.station);

    // One stream for the whole log, and standard output kept for --output -.
    log_line("chorus tnc: KISS on TCP port %u (%s)", station.server().port(),
             o.station.server.bind.c_str());
    // Null when there is no AGW interface. The ports are asked of the servers and not of the
    // options, since port 0 for KISS means that a free one was picked.
    if (station.agw())
        log_line("chorus tnc: AGW on TCP port %u (%s)", station.agw()->port(),
                 o.station.agw.bind.c_str());
    if (!station.server().pty_path().empty())
        log_line("chorus tnc: KISS on pseudo-terminal %s", station.server().pty_path().c_str());
    for (const auto &file : settings) log_line("chorus tnc: settings from %s", file.c_str());
    log_line("chorus tnc: audio in %s, out %s, PTT %s", source->describe().c_str(),
             sink_name.c_str(), ptt->describe().c_str());

    // start comes before unblock, so threads it creates still inherit the blocked signals; serve
    // comes after, so that a stop signal can reach the main thread while it runs.
    station.start();
    signals_to_main_thread.unblock();
    station.serve();
}

}  // namespace

void register_tnc(CLI::App &app) {
    // Shared with the callbacks below, which run after this function has returned.
    auto o = std::make_shared<TncOptions>();
    auto *cmd = app.add_subcommand("tnc",
                                   "Run a KISS TNC for packet applications on a sound card "
                                   "(or on audio files and pipes).");
    cmd->footer(
        "Clients' KISS commands (TXDELAY, P, SLOTTIME, TXtail, FULLDUPLEX) override the\n"
        "options of the same meaning while the TNC runs. It sends the block code unless\n"
        "--mode says otherwise, as every packet station of a net hears it; it hears every mode.");
    cmd->add_option("--port", o->station.server.port, "KISS TCP port (0 picks a free one)")
        ->capture_default_str();
    cmd->add_option("--bind", o->station.server.bind,
                    "address to listen on: localhost, any, or an address")
        ->capture_default_str();
    cmd->add_option("--agw-port", o->station.agw.port, "AGW TCP port (0: no AGW interface)")
        ->capture_default_str();
    cmd->add_option("--max-clients", o->station.server.max_clients,
                    "most TCP clients at once on each interface; more are refused")
        ->check(NumberRange(1, 1024))
        ->capture_default_str();
    cmd->add_option_function<double>(
           "--idle-timeout",
           [o](double s) {
               // Seconds with a fraction are kept to the millisecond: 2.5 becomes 2500 ms. The
               // default in the help is shown in whole seconds.
               o->station.server.idle_timeout = std::chrono::milliseconds(std::lround(s * 1000));
           },
           "seconds a client may stay silent before it gives its slot to a newcomer "
           "when all are taken (0: never)")
        ->check(NumberRange(0.0, 86400.0))
        ->default_str(std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(o->station.server.idle_timeout)
                .count()));
    cmd->add_flag("--pty", o->station.server.pty,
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
    // The limit of 2550 ms is the longest time a client can set by a KISS command, so option and
    // command cover the same range.
    add_keying_options(*cmd, o->keying, max_kiss_ms);
    add_level_option(*cmd, o->level_db);
    // For example, P = 63 gives (63+1)/256, a chance of one in four for each slot.
    cmd->add_option("--persist", o->station.access.persistence,
                    "p-persistence P, 0..255: p = (P+1)/256")
        ->check(NumberRange(0, 255))
        ->capture_default_str();
    cmd->add_option("--slottime", o->station.access.slottime_ms, "slot time, ms")
        ->check(NumberRange(0, max_kiss_ms))
        ->capture_default_str();
    cmd->add_flag("--fullduplex", o->station.access.fullduplex,
                  "transmit without listening for a carrier first");
    cmd->add_flag("-v,--verbose", o->station.verbose, "print the demodulator's diagnostic lines");
    add_display_options(*cmd, o->display, false);
    add_plugin_option(*cmd, o->plugin);
    add_modem_options(*cmd, o->modem, true);
    cmd->add_option("--config", o->config,
                    "settings, TOML, keys named as these options (default: $CHORUS_CONFIG, else "
                    "the TNC's tnc.toml over the station's station.toml, each from "
                    "~/.config/chorus, else /etc/chorus, if there); the command line overrides "
                    "them")
        ->type_name("FILE");
    // The settings files are applied first, so that their values are in the copy of the options
    // that run_tnc receives. They come after the command line has been parsed, which is how it can
    // override them.
    cmd->callback([o, cmd] {
        const auto settings = read_settings(*cmd, *o);
        o->mode_given = cmd->count("--mode") > 0;
        o->station.agw_port_named = cmd->count("--agw-port") > 0;
        run_tnc(*o, settings);
    });
}

}  // namespace chorus
