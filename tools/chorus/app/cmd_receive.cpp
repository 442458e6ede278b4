// chorus receive: audio in, files out, with a report of every reception.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/airoptions.h"
#include "app/commands.h"
#include "app/stationconfig.h"
#include "audio/liveaudio.h"
#include "base/printable.h"
#include "delivery/inbox.h"
#include "delivery/untrustedshelf.h"
#include "session/inputwatch.h"

#include "app/stationcli.h"
#include "app/stationdisplays.h"
#include "audio/recording.h"
#include "modem/receivesettings.h"
#include "session/session.h"

namespace chorus {

namespace {

namespace fs = std::filesystem;

struct ReceiveArgs {
    std::vector<std::string> inputs;
    std::string output;
    std::string folder = ".";
    std::string plugin;
    unsigned rate = 0;
    int channel = 1;
    bool partial = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    std::string record;
    std::string trust;
    ModemParams params;
    bool mode_given = false;
    AirOptions air;
    DisplayOptions display;
    std::string config;
};

// The inputs of one receive: all opened before any is read, so that a bad
// one is found before minutes of audio have been worked through.
struct Inputs {
    std::vector<std::unique_ptr<AudioSource>> sources;
    RecordingSource *recording = nullptr;  // finalised by its destructor on errors
};

// raw_rate: the sample rate of raw input.
Inputs open_inputs(const ReceiveArgs &a, unsigned raw_rate) {
    const std::vector<std::string> names =
        a.inputs.empty() ? std::vector<std::string>{"-"} : a.inputs;
    Inputs in;
    if (!a.air.device.empty()) {
        if (names.size() > 1 || names[0] != "-")
            throw Error("give either input files or --device, not both");
        auto live = std::make_unique<LiveSource>(a.air.device);
        if (!a.record.empty()) {
            auto recorder = record(std::move(live), a.record, a.force);
            in.recording = recorder.get();
            in.sources.push_back(std::move(recorder));
        } else {
            in.sources.push_back(std::move(live));
        }
    } else {
        if (!a.record.empty()) throw Error("--record keeps what --device hears; give --device");
        for (const auto &name : names)
            in.sources.push_back(open_source(name, raw_rate, a.channel - 1));
    }
    for (const auto &s : in.sources)
        if (s->rate() != in.sources[0]->rate())
            throw Error(s->describe() + ": all inputs must have the same sample rate as " +
                        in.sources[0]->describe());
    return in;
}

// The displays watch the live audio (the first input) and the receiver's
// events.
void open_displays(const ReceiveArgs &a, StationDisplays &displays, Inputs &in) {
    if (!a.air.device.empty())
        displays.open(in.sources[0]->rate(), a.air.device);
    else if (!a.display.web.empty())
        throw Error("--web shows a live station: give --device");
    if (displays.active()) in.sources[0] = displays.observe(std::move(in.sources[0]));
}

// Every setting the options leave open is listened for at once; those
// whose band this sample rate cannot carry are left out.
std::vector<ModemParams> settings_to_hear(const ReceiveArgs &a, const ModemSettings &rx,
                                          unsigned rate) {
    ModemParams peer;  // the sender at its defaults, in the same mode
    peer.robust = a.params.robust;
    for (const auto &w : compatibility_warnings(ModemSettings::transmitter(peer), rx))
        warn("from a sender at its defaults: " + w);
    auto settings = receive_settings(a.params, a.mode_given);
    if (auto carried = carried_at(settings, rate); !carried.empty()) return carried;
    const double edge = band_edge_hz(rx);
    warn("a sample rate of " + std::to_string(rate) +
         " Hz is too low for the signal's band (up to " + std::to_string(static_cast<int>(edge)) +
         " Hz): reception will fail");
    return settings;
}

// trust: the trust file (--trust) the session judges signatures by.
ReceiveOptions receive_options(const ReceiveArgs &a, const std::vector<ModemParams> &settings,
                               std::optional<signing::TrustFile> trust) {
    ReceiveOptions options;
    options.trust = std::move(trust);
    options.verbosity = a.quiet ? 0 : a.verbose ? 2 : 1;
    options.narrowed_by = narrowing_options(a.params, a.mode_given);
    options.wall_clock = !a.air.device.empty();
    if (options.verbosity >= 2)
        for (const auto &s : settings)
            std::fprintf(stderr, "listening for %s\n", describe_setting(s).c_str());
    return options;
}

// Files go to the inbox (and the displays hear of them), or with a trust
// file and no trusted signature on them to the untrusted shelf: a receiver
// that keeps a trust file never writes an untrusted file where the trusted
// ones go. The receptions still incomplete are kept whenever a carrier ends.
DeliveryHandlers delivery_to(Inbox &inbox, UntrustedShelf &shelf, StationDisplays &displays,
                             const ReceiveSession &session) {
    return {[&inbox, &shelf, &displays, &session](const reassembly::FileAssembly &r,
                                                  const reassembly::Delivered &d) {
                if (const auto v = session.verdict(d.manifest.hash); v && !v->trusted())
                    return shelf.deliver(r, d, *v);
                const bool kept = inbox.deliver(r, d);
                if (kept) displays.observers().file(inbox.last_written(), d.content.size());
                return kept;
            },
            [&inbox, &session] { inbox.keep(session.pending()); },
            [&displays](Receiver::Event e, const ReceptionReport &r) {
                displays.observers().receiver(e, r);
            }};
}

// Several inputs are one session: a file sent again fills the gaps that
// the first sending left.
void read_inputs(const ReceiveArgs &a, const Inputs &in, ReceiveSession &session, Inbox &inbox,
                 Progress &progress, int verbosity) {
    std::FILE *report = progress.stream();
    try {
        for (const auto &s : in.sources) {
            if (verbosity >= 1) std::fprintf(report, "receiving from %s\n", s->describe().c_str());
            InputWatch watch(*s, !a.air.device.empty(), progress, report);
            session.run(watch.source());
            if (stop_requested()) break;
        }
        progress.end();
    } catch (const std::runtime_error &) {
        progress.end();
        // A read error: keep and report what arrived up to it, then fail.
        session.finish();
        inbox.keep(session.pending());
        session.summarise();
        throw;
    }
}

// What is left once the audio is read: the recording completed, what is
// still incomplete kept and reported, and the exit status.
void finish_receive(const ReceiveArgs &a, const Inputs &in, const ReceiveSession &session,
                    Inbox &inbox, const UntrustedShelf &shelf) {
    if (in.recording) {
        in.recording->finish();
        if (!a.quiet) std::fprintf(stderr, "recorded the audio to %s\n", a.record.c_str());
    }
    const auto pending = session.pending();
    inbox.keep(pending);
    session.summarise();
    if (!a.quiet)
        for (const auto *r : pending)
            if (!inbox.state_path(r->id()).empty())
                std::fprintf(stderr,
                             "kept in %s (a later receive adds to it; the sender can use "
                             "--repair-for with it)\n",
                             escape_controls(inbox.state_path(r->id())).c_str());
    if (a.partial) inbox.write_partial(pending);
    if (inbox.failed()) {
        set_exit_status(exit_error);
        return;
    }
    if (shelf.count() > 0) {
        if (!a.quiet)
            std::fprintf(stderr, "%u file%s NOT TRUSTED, kept apart in %s\n", shelf.count(),
                         shelf.count() == 1 ? "" : "s", escape_controls(shelf.folder()).c_str());
        set_exit_status(exit_incomplete);
    }
    // The status speaks of the files this input brought: receptions that
    // earlier sessions (or strangers) left, untouched now, and frames that
    // no manifest names do not make it fail when a file arrived.
    const auto unfinished = session.unfinished();
    if (session.delivered().empty() && unfinished.empty()) {
        set_exit_status(exit_incomplete);
        return;
    }
    if (!unfinished.empty()) {
        if (!a.partial && !a.quiet)
            std::fprintf(stderr,
                         "incomplete: not written (--partial writes what arrived from "
                         "the file's start)\n");
        set_exit_status(exit_incomplete);
    }
}

void run_receive(const ReceiveArgs &a) {
    // A trust file that cannot be read stops receive before anything is opened.
    std::optional<signing::TrustFile> trust;
    if (!a.trust.empty()) trust = signing::TrustFile::load(a.trust);
    const Plugin &plugin = load_plugin(a.plugin);
    const unsigned raw_rate = a.rate ? a.rate : ask_preferred_rate(plugin, a.params);
    if (!a.output.empty() && a.output != "-" && fs::is_directory(a.output))
        throw Error(a.output + ": is a folder (use -d to receive into a folder)");
    Inputs in = open_inputs(a, raw_rate);
    const ModemSettings rx = ModemSettings::receiver(a.params);
    StationDisplays displays(plugin, a.display, a.air, a.params, rx, a.folder);
    open_displays(a, displays, in);
    const AudioSource &source = *in.sources[0];
    const auto settings = settings_to_hear(a, rx, source.rate());

    // A bar on a terminal (plain lines elsewhere): progress through a
    // recording, the input level of a sound card. The report goes through it.
    // Plain lines when the tuning line holds the terminal: it shows the level.
    Progress progress(stderr, stderr_is_terminal() && !displays.holds_terminal(), a.quiet);
    // The folder and the state of earlier receptions come before any audio:
    // a damaged state stops here, with nothing written.
    Inbox inbox({a.folder, a.output, a.force, a.quiet}, progress.stream());
    auto earlier = inbox.load_state();
    UntrustedShelf shelf(a.folder, a.force, a.quiet, progress.stream());

    const ReceiveOptions options = receive_options(a, settings, std::move(trust));
    install_stop_handler();
    std::optional<ReceiveSession> session;
    try {
        session.emplace(plugin, settings, source.rate(), options, progress.stream());
    } catch (const std::runtime_error &e) {
        throw Error(source.describe() + ": " + e.what());
    }
    session->set_delivery(delivery_to(inbox, shelf, displays, *session));
    session->seed(std::move(earlier));
    read_inputs(a, in, *session, inbox, progress, options.verbosity);
    finish_receive(a, in, *session, inbox, shelf);
}

}  // namespace

void register_receive(CLI::App &app) {
    auto args = std::make_shared<ReceiveArgs>();
    auto *cmd = app.add_subcommand("receive", "Demodulate audio and put the files back together");
    cmd->footer(
        "The report goes to standard error. Exit status: 0 every file the input carried\n"
        "received complete and checked, 1 nothing received or something of such a file\n"
        "missing (nothing is written without --partial), or with --trust a file kept\n"
        "apart as untrusted, 2 an error.\n"
        "Examples:\n"
        "  chorus receive msg.wav                 # writes the file under its sent name\n"
        "  chorus receive msg.wav -o copy.txt\n"
        "  chorus receive first.wav again.wav     # frames lost in one are taken from the other\n"
        "  chorus receive repair.wav -d inbox     # adds to the reception kept in inbox\n"
        "  arecord -f S16_LE -r 8000 | chorus receive - --rate 8000 -d inbox");
    cmd->add_option("IN", args->inputs,
                    "audio files (any format and rate libsndfile reads), or - for raw 16-bit "
                    "little-endian samples on standard input (the default, unless the station's "
                    "settings name a device: then that device); several files "
                    "are one reception, so a file sent again fills the gaps of the first");
    cmd->add_option("-o,--output", args->output,
                    "write the received file here (- for standard output) instead of under its "
                    "sent name")
        ->type_name("FILE");
    cmd->add_option(
           "-d,--dir", args->folder,
           "folder for files received under their sent names, created when missing (default .); "
           "receptions not yet complete are kept there as ID.chorus-state")
        ->type_name("DIR");
    cmd->add_option("--rate", args->rate,
                    "sample rate of raw input (standard input, .raw and .s16 files) in Hz "
                    "(default: the plug-in's preferred rate)")
        ->check(NumberRange(waveform::min_rate, waveform::max_rate));
    cmd->add_option("--channel", args->channel,
                    "channel of a multichannel file, from 1 (default 1)")
        ->check(NumberRange(1, 64));
    cmd->add_flag(
        "--partial", args->partial,
        "write incomplete files too, as far as they arrived from their start (name.partial)");
    cmd->add_flag("--force", args->force, "overwrite existing files instead of adding .1, .2, ...");
    cmd->add_flag("-q,--quiet", args->quiet, "no report, no progress");
    cmd->add_flag("-v,--verbose", args->verbose, "report every frame and every plug-in line");
    cmd->add_option("--record", args->record,
                    "with --device: keep the audio heard in this file (WAV, or the format of "
                    "its extension), completed when receive ends; --force overwrites one")
        ->type_name("FILE");
    cmd->add_option("--trust", args->trust,
                    "peer keys by call sign (docs/usage.md, \"Signed files\"): files signed by "
                    "a key listed for the signer's call sign are written as usual, every other "
                    "file into the folder untrusted/ of -d, reported as NOT TRUSTED")
        ->type_name("FILE");
    add_air_options(*cmd, args->air, false);
    add_display_options(*cmd, args->display, true);
    add_keying_options(*cmd, args->air);
    add_modem_options(*cmd, args->params, false);
    add_plugin_option(*cmd, args->plugin);
    add_config_option(*cmd, args->config);
    cmd->callback([args, cmd] {
        // The station's sound card unless the command line names inputs.
        StationUse use{
            .renamed = {{"capture-device", "--device"}, {"playback-device", "--send-device"}}};
        if (!args->inputs.empty())
            use.left_out = {"--device", "--web", "--web-send", "--send-device", "--record"};
        const std::string settings = read_station_settings(*cmd, args->config, use);
        if (!settings.empty() && !args->quiet)
            std::fprintf(stderr, "settings from %s\n", settings.c_str());
        args->mode_given = cmd->count("--mode") > 0;
        run_receive(*args);
    });
}

}  // namespace chorus
