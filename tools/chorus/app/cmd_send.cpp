// chorus send: a file in, modem audio out.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/airoptions.h"
#include "app/commands.h"
#include "app/stationconfig.h"
#include "audio/levelwatch.h"
#include "audio/liveaudio.h"
#include "base/io.h"
#include "base/plural.h"
#include "base/textformat.h"
#include "delivery/filestate.h"
#include "delivery/signature.h"

#include "session/progress.h"
#include "session/session.h"

namespace chorus {

namespace {

// The block code's transmissions: its interleaver and frames lose little
// to a fade cut short by the end of a transmission.
constexpr double block_txlen_seconds = 10.0;

// CLI11 writes the parsed options straight into these members, so the initial values are the ones
// in force when an option is left out. An empty string, or 0 for rate and txlen, means "not given"
// to the checks further down.
struct SendArgs {
    std::string input = "-";
    std::string output;
    std::string name;
    std::string plugin;
    unsigned rate = 0;
    double txlen = 0;  // 0: the mode's own (block_txlen_seconds for the block code)
    double gap = 0.5;
    std::size_t block = fileframes::default_block;
    unsigned repair = fileframes::default_repair_percent;
    // Needed because repair always holds a number, so its value alone cannot show whether --repair
    // was typed. frame_file() uses this to choose between two different defaults.
    bool repair_given = false;
    std::string only;
    std::string repair_for;
    std::string key;
    bool quiet = false;
    double level_db = 0;
    ModemParams params;
    AirOptions air;
    std::string config;
};

// Silence before the first transmission in a file or pipe.
constexpr double file_lead_seconds = 0.2;

// What a receiver asked for with --only or --repair-for; nullopt to send
// the whole file.
std::optional<fileframes::Request> repair_request(const SendArgs &a,
                                                  const fileframes::Outgoing &file) {
    // Text that does not parse is an error rather than a reason to send the whole file, which
    // could occupy the channel for far longer than the user meant.
    if (!a.only.empty()) {
        auto r = fileframes::parse_request(a.only);
        if (!r)
            throw Error("--only '" + a.only +
                        "': not a list of what is missing (as a receiver prints it, e.g. "
                        "'3, 7-9, g0-2:5@40')");
        return r;
    }
    if (a.repair_for.empty()) return std::nullopt;
    // A state file may hold several receptions, so each is compared by id and by geometry. A
    // reception with the right id but cut differently is passed over, and the loop goes on to the
    // next one.
    for (const auto &r : filestate::load(a.repair_for))
        if (r.id() == file.id() && r.geometry() == file.manifest.geo) {
            // A matching reception that lacks nothing ends the command with an error, so no empty
            // request reaches frames_for().
            auto request = r.request();
            if (request.empty())
                throw Error(a.repair_for + ": the receiver has enough frames of this file already");
            return request;
        }
    // Reached when no reception matched, including when the state file holds none. The message
    // gives the id and block size in use, the usual things to compare with the first sending.
    throw Error(a.repair_for + ": holds no reception of this file at these settings (id " +
                fileframes::hex(file.id()) + ", block " + std::to_string(a.block) + ")");
}

// Looks only at the options, yet agrees with repair_request(): when either one is set, that
// function returns a request or throws, and never returns nullopt.
bool asked_for(const SendArgs &a) {
    return !a.only.empty() || !a.repair_for.empty();
}

// Runs first in run_send(), so contradictory options fail before the plug-in is loaded or any
// input is read.
void check_destination(const SendArgs &a) {
    if (!a.only.empty() && !a.repair_for.empty())
        throw Error("give either --only or --repair-for, not both");
    // The two sides are equal when both destinations are given or neither is, and both cases are
    // errors. With only -o out.wav, the left side is false and the right is true, so the check
    // passes. The rest of the command can then choose the path by testing the device alone.
    if (a.output.empty() == a.air.device.empty())
        throw Error(
            "send needs either -o OUT (a file or -) or --device NAME (a sound card, "
            "or device in the station's settings)");
    if (!a.air.device.empty() && a.rate)
        throw Error("--rate applies to files; a sound device runs at its own rate");
}

// A sample rate that is too low stops the command, while settings that a default receiver would
// miss only cause warnings.
void check_settings(const SendArgs &a, const ModemSettings &tx) {
    // A rate of 0 skips the test, as no --rate was given. The minimum in the message is rounded up
    // so that it passes this same test: a band edge of 3000.4 Hz needs 6000.8, so 6000 is refused
    // and 6001 is suggested.
    if (a.rate && a.rate < 2 * band_edge_hz(tx))
        throw Error("a sample rate of " + std::to_string(a.rate) +
                    " Hz cannot carry the signal (up to " +
                    std::to_string(static_cast<int>(band_edge_hz(tx))) + " Hz at " +
                    std::to_string(tx.bitrate) + " bit/s); use at least " +
                    std::to_string(static_cast<int>(std::ceil(2 * band_edge_hz(tx)))) + " Hz");
    // A receiver at its defaults listens for every code at the default bit
    // rate and depth, and for every robust rate.
    ModemParams peer;
    // The peer copies only the robust rate and the code, which a default receiver listens for
    // anyway. Its other settings stay at their defaults, so the warnings come from differences in
    // those.
    peer.robust = a.params.robust;
    peer.values[ModemParams::fectype] = std::to_string(tx.fectype);
    for (const auto &w : compatibility_warnings(tx, ModemSettings::receiver(peer)))
        warn("for a receiver at its defaults: " + w);
}

// The file cut into frames, and the frames to send: all of them, or what a
// receiver asked for.
struct Framed {
    fileframes::Outgoing file;
    std::vector<fileframes::Bytes> frames;  // with copies of the signature among them
    // Counted before the signature copies go in, so the report can give the number of frames asked
    // for without them.
    std::size_t file_frames = 0;            // of those, the file's own
};

// The longest transmission: --txlen, else the mode's own.
double send_seconds(const SendArgs &a) {
    // The option's range check starts at 1 second, so 0 can only mean that --txlen was not given.
    if (a.txlen > 0) return a.txlen;
    return a.params.robust != nullptr ? a.params.robust->send_seconds : block_txlen_seconds;
}

// The default lengths for the help: "10 with the block code, 30 in robust, ...".
std::string default_lengths() {
    std::string text = fixed(block_txlen_seconds, 0) + " with the block code";
    // Built from the same rate table and constant that send_seconds() draws on, so the help
    // follows any change to them.
    for (const robust::Rate &r : robust::rates())
        text += std::string(", ") + fixed(r.send_seconds, 0) + " in " + r.name;
    return text;
}

// With a key, copies of the file's signature go among the frames.
Framed frame_file(const SendArgs &a, const std::vector<uint8_t> &data, const std::string &name,
                  const std::optional<signing::StationKey> &key) {
    Framed f;
    // The whole file is framed even for a repair, because its id and geometry are needed to match
    // a state file and its manifest goes out in either case.
    f.file = fileframes::make_frames(data, name, a.block, a.repair);
    f.frames = f.file.frames();
    // A request replaces the full list of frames. Without --repair, a.repair still holds the
    // percentage meant for a whole file, so the smaller job takes default_repair_margin instead.
    if (const auto request = repair_request(a, f.file))
        f.frames = fileframes::frames_for(
            f.file, data, *request, a.repair_given ? a.repair : fileframes::default_repair_margin);
    f.file_frames = f.frames.size();
    // Done last, so that a repair carries the signature as well as a full sending does. What gets
    // signed is the manifest's hash.
    if (key)
        f.frames =
            signing::with_signature(f.frames, signing::signature_frame(f.file.manifest.hash, *key));
    return f;
}

// What went out, for the report.
struct Sent {
    uint64_t samples = 0;
    // The transmitter's actual rate, which the report divides by, since SendArgs::rate may be 0.
    unsigned rate = 0;
    uint64_t clipped = 0;
};

// The audio at the level --level asks for; on a sound card its level is
// shown beside the progress.
LevelledSink levelled(AudioSink &sink, const SendArgs &a, Progress &progress, bool live) {
    // The callback keeps a reference to progress, so progress must outlive the returned sink. In
    // run_send() it does, being declared before either send function is called.
    return LevelledSink(sink, a.level_db, [&progress, live](const AudioLevel &l) {
        if (live) progress.note("out " + describe(l));
    });
}

// Progress over the audio to come: air time, gaps and key-up delays.
void show_progress(LevelledSink &out, Progress &progress, const SendArgs &a, const SendPlan &plan,
                   bool live) {
    // There is one gap fewer than there are transmissions: three with a 0.5 s gap in a file make
    // 0.2 + 2 * 0.5 = 1.2 s. The plan must hold at least one transmission, because size() - 1 is
    // unsigned and would wrap at zero.
    const double gaps =
        (live ? 0 : file_lead_seconds) + a.gap * static_cast<double>(plan.transmissions.size() - 1);
    // The transmitter is keyed afresh for each transmission, so both delays count every time: 300
    // ms and 100 ms over three transmissions add 1.2 s.
    const double keying = live ? (a.air.txdelay_ms + a.air.txtail_ms) / 1000.0 *
                                     static_cast<double>(plan.transmissions.size())
                               : 0;
    progress.begin(live ? "sending" : "modulating", plan.seconds + gaps + keying);
    // The callback refers to out itself, so this must be given the caller's final sink object,
    // which has to stay in place while audio is written. Samples divided by the rate give seconds,
    // the unit of the total passed to begin().
    out.after_write([&progress, &out] {
        progress.update(static_cast<double>(out.samples_written()) / out.rate());
    });
}

// Here the sound device sets the sample rate and the transmitter follows it; send_to_output()
// works the other way round.
Sent send_on_air(const SendArgs &a, const Plugin &plugin, const SendPlan &plan,
                 Progress &progress) {
    // Comes before the PTT and the sound device are opened, so the handler is in place for the
    // whole transmission.
    install_stop_handler();
    const auto ptt = open_ptt_option(a.air.ptt);
    LiveSink sink(a.air.device);
    Transmitter transmitter(plugin, a.params, sink.rate());
    const OnAir air{*ptt, std::chrono::milliseconds(a.air.txdelay_ms),
                    std::chrono::milliseconds(a.air.txtail_ms)};
    LevelledSink out = levelled(sink, a, progress, true);
    show_progress(out, progress, a, plan, true);
    Sent sent;
    // Passing air is what brings the PTT and its delays into modulate(). No lead is asked for,
    // which matches the live total in show_progress().
    sent.samples = modulate(transmitter, plan, out, {.gap_seconds = a.gap}, &air);
    sent.rate = transmitter.rate();
    sent.clipped = out.clipped();
    // Only a warning, because the audio has already gone out by the time the count is known.
    if (sink.underruns() > 0)
        warn("the sound device ran dry " + std::to_string(sink.underruns()) +
             " times during the transmissions: they may not be received");
    return sent;
}

Sent send_to_output(const SendArgs &a, const Plugin &plugin, const SendPlan &plan,
                    Progress &progress) {
    // The transmitter is made first because a.rate may be 0; the sink is then opened at the rate
    // the transmitter settled on.
    Transmitter transmitter(plugin, a.params, a.rate);
    auto sink = open_sink(a.output, transmitter.rate());
    LevelledSink out = levelled(*sink, a, progress, false);
    show_progress(out, progress, a, plan, false);
    Sent sent;
    sent.samples =
        modulate(transmitter, plan, out, {.lead_seconds = file_lead_seconds, .gap_seconds = a.gap});
    out.finish();
    sent.rate = transmitter.rate();
    sent.clipped = out.clipped();
    return sent;
}

// Everything is printed to standard error, as standard output may be carrying the audio samples.
void report_sent(const SendArgs &a, const std::string &name, std::size_t bytes,
                 const Framed &framed, const SendPlan &plan, const ModemSettings &tx,
                 const Sent &sent, const std::optional<signing::StationKey> &key) {
    const fileframes::Outgoing &file = framed.file;
    const double seconds = static_cast<double>(sent.samples) / sent.rate;
    // plan.seconds leaves out the lead, gaps and keying delays that show_progress() adds, so this
    // is the rate within the transmissions: 1000 bytes in 16 s give 500 bit/s. Empty input reports
    // 0.
    const double payload_rate = bytes == 0 ? 0 : 8.0 * static_cast<double>(bytes) / plan.seconds;
    const bool asked = asked_for(a);
    const std::size_t repair_frames = asked ? 0 : file.repair_frames.size();
    // Uses file_frames for a repair, since run_send() has already moved the frame list itself into
    // the plan.
    const std::string what = asked ? std::to_string(framed.file_frames) + " frames asked for (of " +
                                         std::to_string(file.data_frames.size()) + " data frames)"
                                   : std::to_string(file.data_frames.size()) + " data + " +
                                         counted(repair_frames, "repair frame") + " (" +
                                         std::to_string(a.repair) + " %, " +
                                         std::to_string(file.manifest.geo.groups) + " group" +
                                         (file.manifest.geo.groups == 1 ? "" : "s") + ")";
    const std::string &destination = a.air.device.empty() ? a.output : a.air.device;
    std::fprintf(stderr,
                 "%s: %zu bytes in %s, %zu transmission%s, %.1f s of audio at %u Hz -> %s\n",
                 name.empty() ? "standard input" : name.c_str(), bytes, what.c_str(),
                 plan.transmissions.size(), plan.transmissions.size() == 1 ? "" : "s", seconds,
                 sent.rate, destination == "-" ? "standard output" : destination.c_str());
    // Left out for a repair: bytes is the size of the whole file, so dividing it by the time for a
    // few frames would overstate the rate.
    const std::string rate =
        asked ? std::string()
              : ": " + std::to_string(std::lround(payload_rate)) + " bit/s of file data on the air";
    std::fprintf(stderr, "modem: %u bit/s, %s%s, file id %s\n", tx.bitrate,
                 describe_code(tx).c_str(), rate.c_str(), fileframes::hex(file.id()).c_str());
    if (key)
        std::fprintf(stderr, "signed by %s (key %s)\n", key->call().c_str(),
                     signing::key_id_text(key->id()).c_str());
}

// Options, plug-in, modem settings and key are all dealt with before the input is read, and the
// input is framed and planned before any output is opened. A mistake in the early steps therefore
// leaves no audio file behind and keys no transmitter.
void run_send(const SendArgs &a) {
    check_destination(a);
    const Plugin &plugin = load_plugin(a.plugin);
    const ModemSettings tx = ModemSettings::transmitter(a.params);
    check_settings(a, tx);

    std::optional<signing::StationKey> key;
    if (!a.key.empty()) key = signing::StationKey::load(a.key);
    const auto data = read_file(a.input);
    // Only the last part of the path is sent, so docs/msg.txt goes out as msg.txt. Standard input
    // has no name unless --name gives one.
    const std::string name = !a.name.empty()  ? a.name
                             : a.input == "-" ? std::string()
                                              : std::filesystem::path(a.input).filename().string();
    Framed framed = frame_file(a, data, name, key);
    // The frames are moved into the plan, so framed.frames must not be read after this. The report
    // needs only framed.file and framed.file_frames.
    const SendPlan plan =
        plan_send(framed.file.manifest_frame, std::move(framed.frames), tx, send_seconds(a));

    Progress progress(stderr, stderr_is_terminal(), a.quiet);
    const Sent sent = a.air.device.empty() ? send_to_output(a, plugin, plan, progress)
                                           : send_on_air(a, plugin, plan, progress);
    // Closes the progress display before the warning and the report write to the same stream.
    progress.end();
    // Shown even with --quiet, which silences only the progress and the report.
    if (sent.clipped > 0)
        warn(std::to_string(sent.clipped) +
             " output samples at full scale (clipping): lower the level with --level");
    if (!a.quiet) report_sent(a, name, data.size(), framed, plan, tx, sent, key);
}

}  // namespace

// Only declares the options; the sending happens in the callback, which CLI11 runs while main() is
// parsing the command line.
void register_send(CLI::App &app) {
    // The options hold references into this object and are used after this function has returned.
    // The callback's copy of the pointer keeps it alive until then.
    auto args = std::make_shared<SendArgs>();
    auto *cmd = app.add_subcommand("send", "Frame a file and modulate it into audio");
    cmd->footer(
        "Files go out in robust mode, which moves them best over HF; --mode block sends the\n"
        "plug-in's block code (the TNC's packets use it).\n"
        "Examples:\n"
        "  chorus send msg.txt -o msg.wav\n"
        "  chorus send msg.txt -o - | aplay -f S16_LE -r 8000\n"
        "  tar c docs | chorus send --name docs.tar -o docs.flac --fectype 1");
    cmd->add_option("FILE", args->input, "file to send, - for standard input (the default)");
    cmd->add_option("-o,--output", args->output,
                    "audio file to write (format from the extension: .wav (default), .flac, "
                    ".aiff, .au, .caf, .w64, .ogg, .raw), or - for raw 16-bit little-endian "
                    "samples on standard output")
        ->type_name("OUT");
    cmd->add_option("--rate", args->rate,
                    "sample rate in Hz (default: the plug-in's preferred rate, 8000 at 2500 bit/s)")
        ->check(NumberRange(waveform::min_rate, waveform::max_rate));
    cmd->add_option("--txlen", args->txlen,
                    "longest transmission in seconds; longer files go out in several (default " +
                        default_lengths() + ")")
        ->check(NumberRange(1.0, 3600.0));
    cmd->add_option("--gap", args->gap, "silence between transmissions in seconds (default 0.5)")
        ->check(NumberRange(0.1, 60.0));
    cmd->add_option("--block", args->block, "data bytes per frame (default 128)")
        ->check(NumberRange(std::size_t{16}, fileframes::max_block));
    cmd->add_option("--name", args->name, "file name to send (default: the input's name)");
    cmd->add_option("--repair", args->repair,
                    "repair frames per hundred data frames, so that any of them can stand in "
                    "for a lost one (default " +
                        std::to_string(fileframes::default_repair_percent) +
                        ", 0 for none); with --only or --repair-for the margin added to what "
                        "the receiver asked for (default " +
                        std::to_string(fileframes::default_repair_margin) + ")")
        ->check(NumberRange(0u, fileframes::max_repair_percent))
        ->type_name("PERCENT");
    cmd->add_option("--only", args->only,
                    "send only what a receiver still needs, as its report gives it "
                    "(e.g. 'g0-2:5@40'); same --block and --name as the first sending")
        ->type_name("MISSING");
    cmd->add_option("--repair-for", args->repair_for,
                    "send only what the reception kept in this state file still needs")
        ->type_name("STATE");
    cmd->add_option("--key", args->key,
                    "sign the file with this station key (chorus key new): a receiver with "
                    "--trust takes it as trusted when its trust file lists the key for the "
                    "key's call sign; others receive it as usual")
        ->type_name("KEYFILE");
    cmd->add_flag("-q,--quiet", args->quiet, "no report, no progress");
    add_level_option(*cmd, args->level_db);
    add_air_options(*cmd, args->air, true);
    // Must come before add_modem_options(), which takes the default for --mode from params.robust
    // as it stands at that call.
    args->params.robust = robust::find_rate(default_send_mode);
    add_modem_options(*cmd, args->params, true);
    add_plugin_option(*cmd, args->plugin);
    add_config_option(*cmd, args->config);
    cmd->callback([args, cmd] {
        // The station's sound card unless the command line names an output.
        StationUse use{.renamed = {{"playback-device", "--device"}}};
        // Without this, a station with a sound card in its settings would have both destinations
        // set as soon as -o was used, and check_destination() would refuse the command.
        if (cmd->count("--output") > 0) use.left_out = {"--device"};
        const std::string settings = read_station_settings(*cmd, args->config, use);
        if (!settings.empty() && !args->quiet)
            std::fprintf(stderr, "settings from %s\n", settings.c_str());
        // Follows the reading of the station's settings and comes before run_send(), where the
        // frame length, the checks and the transmitter all depend on the mode chosen.
        settle_transmit_mode(*cmd, args->params);
        args->repair_given = cmd->count("--repair") > 0;
        // An exception thrown in here passes out through app.parse() to main(), which prints its
        // message and returns exit_error.
        run_send(*args);
    });
}

}  // namespace chorus
