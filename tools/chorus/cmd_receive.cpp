// chorus receive: audio in, files out, with a report of every reception.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "io.h"
#include "liveaudio.h"
#include "onair.h"
#include "session.h"

namespace chorus {

namespace {

namespace fs = std::filesystem;

// The options write straight into these fields, so the initialisers are the defaults.
// run_receive() completes them in place: it fills in a missing rate and an empty list of inputs.
struct ReceiveArgs {
    std::vector<std::string> inputs;
    std::string output;
    std::string folder = ".";
    std::string plugin;
    // 0 stands for not given; the plug-in is then asked for its preferred rate.
    unsigned rate = 0;
    // Counted from 1 as the user types it; open_source() is passed one less.
    int channel = 1;
    bool partial = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    ModemParams params;
    AirOptions air;
};

// Writes under name in the folder; unless forced, a name that a file has
// already, or takes while this one is written, is left alone and the data
// goes to name.1, name.2, ... instead. Returns the path written.
std::string write_into_folder(const fs::path &folder, const std::string &name, bool force,
                              std::span<const uint8_t> data) {
    if (force) {
        const std::string path = (folder / name).string();
        write_file_atomically(path, data);
        return path;
    }
    // The lambda only names candidate i, the plain name for 0; write_new_file() tries them and
    // returns the one it used.
    return write_new_file(
        [&](int i) { return (folder / (i == 0 ? name : name + "." + std::to_string(i))).string(); },
        data);
}

// The file's data with its missing blocks as zeros, so that what arrived
// sits at its own offset.
std::vector<uint8_t> with_gaps(const fileframes::Assembler::File &f) {
    std::vector<uint8_t> out(f.info.length, 0);
    // Block seq starts at seq times the block size: with blocks of 512 bytes, block 3 goes to
    // offset 1536. Each block must end within f.info.length, the size of out. Widening seq first
    // has the product computed in std::size_t.
    for (const auto &[seq, data] : f.blocks)
        std::copy(data.begin(), data.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(std::size_t{seq} * f.info.block));
    return out;
}

// Settles the destination and the inputs first, runs every source through one session, then writes
// what the assembler holds. Errors leave as exceptions; missing data is no exception but sets
// exit_incomplete, so that the remaining files are still handled.
void run_receive(ReceiveArgs &a) {
    const Plugin &plugin = load_plugin(a.plugin);
    if (a.rate == 0)  // used by raw input only
        a.rate = ask_preferred_rate(plugin, a.params);
    // The destination is looked at before any audio, since a mistake found after a long reception
    // would cost the data. The folder matters only without -o.
    if (!a.output.empty() && a.output != "-" && fs::is_directory(a.output))
        throw Error(a.output + ": is a folder (use -d to receive into a folder)");
    if (a.output.empty() && !fs::is_directory(a.folder)) throw Error(a.folder + ": no such folder");

    // Every input is opened before any is read, so that a bad one is found
    // before minutes of audio have been worked through.
    if (a.inputs.empty()) a.inputs.push_back("-");
    std::vector<std::unique_ptr<AudioSource>> sources;
    if (!a.air.device.empty()) {
        // The list already holds "-" if no input was given, so a lone "-" has to be accepted
        // beside --device.
        if (a.inputs.size() > 1 || a.inputs[0] != "-")
            throw Error("give either input files or --device, not both");
        sources.push_back(std::make_unique<LiveSource>(a.air.device));
    } else {
        for (const auto &in : a.inputs) sources.push_back(open_source(in, a.rate, a.channel - 1));
    }
    // The session is built once, with the first source's rate, and cannot follow a change between
    // inputs.
    for (const auto &s : sources)
        if (s->rate() != sources[0]->rate())
            throw Error(s->describe() + ": all inputs must have the same sample rate as " +
                        sources[0]->describe());
    AudioSource *source = sources[0].get();
    const ModemSettings rx = ModemSettings::receiver(a.params);
    // Only a warning: the sender may have been given the same settings as this receiver.
    for (const auto &w : compatibility_warnings(ModemSettings::transmitter(ModemParams{}), rx))
        warn("from a sender at its defaults: " + w);
    const double edge = band_edge_hz(rx);
    // Samples can carry frequencies up to half their rate, so 8000 Hz reaches 4000 Hz. The
    // reception is still tried.
    if (source->rate() < 2 * edge)
        warn("a sample rate of " + std::to_string(source->rate()) +
             " Hz is too low for the signal's band (up to " +
             std::to_string(static_cast<int>(edge)) + " Hz): reception will fail");

    ReceiveOptions options;
    // --quiet wins if --verbose is given too.
    options.verbosity = a.quiet ? 0 : a.verbose ? 2 : 1;
    install_stop_handler();
    // Optional, so that the construction can have its own try block, which names the source in the
    // error, while the session lives on after it.
    std::optional<ReceiveSession> session;
    try {
        session.emplace(plugin, a.params, source->rate(), options, stderr);
    } catch (const std::runtime_error &e) {
        throw Error(source->describe() + ": " + e.what());
    }
    try {
        // Several inputs are one session: a file sent again fills the gaps
        // that the first sending left.
        for (const auto &s : sources) {
            if (options.verbosity >= 1)
                std::fprintf(stderr, "receiving from %s\n", s->describe().c_str());
            session->run(*s);
            // A stop skips the remaining inputs but not the summary or the writing below, so files
            // complete by then are kept.
            if (stop_requested()) break;
        }
    } catch (const std::runtime_error &) {
        // A read error: report what arrived up to it, then fail.
        session->finish();
        session->summarise();
        // Leaves before the writing below: after a read error no file is written, even with
        // --partial.
        throw;
    }
    session->summarise();

    const auto &files = session->assembler().files();
    if (files.empty()) {
        set_exit_status(exit_incomplete);
        return;
    }
    // With -o one file is wanted: the one with the most frames.
    const fileframes::Assembler::File *best = nullptr;
    // Frames received decide, not completeness: 90 frames of an unfinished file beat 10 of a
    // finished one. On a tie the earlier file in the map's order stays.
    for (const auto &[id, f] : files)
        if (!best || f.received() > best->received()) best = &f;

    bool all_good = true;
    for (const auto &[id, f] : files) {
        // Files passed over here do not touch all_good, so with -o the exit status speaks for the
        // chosen file alone.
        if (!a.output.empty() && &f != best) continue;
        const bool good = f.verified();
        // Counted before the skip below, so an unverified file gives exit_incomplete whether it is
        // written or not.
        all_good = all_good && good;
        if (!good && !a.partial)
            continue;  // never written: damaged data under a good name is worse than none
        const auto data = good ? f.content() : with_gaps(f);
        std::string path;
        if (a.output == "-") {
            write_all(STDOUT_FILENO, data, "standard output");
            path = "standard output";
        } else if (!a.output.empty()) {
            path = a.output;
            write_file_atomically(path, data);
        } else {
            std::string name = fileframes::safe_name(f.name);
            // Nothing usable was left of the sent name, so the id serves instead: 0x1a2b gives
            // received-00001a2b.bin.
            if (name.empty()) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "received-%08x.bin", f.info.id);
                name = buf;
            }
            // Added after the fallback so that it marks either kind of name. A path given with -o
            // is used as it stands, and only the message tells that the data is incomplete.
            if (!good) name += ".partial";
            path = write_into_folder(a.folder, name, a.force, data);
        }
        // On standard error, because with "-o -" the file itself goes to standard output.
        if (!a.quiet)
            std::fprintf(stderr, "%s %zu bytes to %s\n", good ? "wrote" : "wrote INCOMPLETE data,",
                         data.size(), path.c_str());
    }
    if (!a.output.empty() && files.size() > 1 && !a.quiet)
        warn(std::to_string(files.size() - 1) + " other file(s) received and not written (use -d)");
    if (!all_good) {
        if (!a.partial && !a.quiet)
            std::fprintf(stderr, "incomplete: nothing written (--partial keeps what arrived)\n");
        set_exit_status(exit_incomplete);
    }
}

}  // namespace

void register_receive(CLI::App &app) {
    // Parsing happens after this function has returned and writes through references to these
    // fields. The callback's copy of the pointer keeps them alive until then.
    auto args = std::make_shared<ReceiveArgs>();
    auto *cmd = app.add_subcommand("receive", "Demodulate audio and put the files back together");
    cmd->footer(
        "The report goes to standard error. Exit status: 0 every file received complete and\n"
        "checked, 1 nothing received or something missing (nothing is written without\n"
        "--partial), 2 an error.\n"
        "Examples:\n"
        "  chorus receive msg.wav                 # writes the file under its sent name\n"
        "  chorus receive msg.wav -o copy.txt\n"
        "  chorus receive first.wav again.wav     # frames lost in one are taken from the other\n"
        "  arecord -f S16_LE -r 8000 | chorus receive - --rate 8000 -d inbox");
    cmd->add_option("IN", args->inputs,
                    "audio files (any format and rate libsndfile reads), or - for raw 16-bit "
                    "little-endian samples on standard input (the default); several files "
                    "are one reception, so a file sent again fills the gaps of the first");
    cmd->add_option("-o,--output", args->output,
                    "write the received file here (- for standard output) instead of under its "
                    "sent name")
        ->type_name("FILE");
    cmd->add_option("-d,--dir", args->folder,
                    "folder for files received under their sent names (default .)")
        ->type_name("DIR");
    // The range is checked only for a value the user gives, so the default 0 passes through to
    // run_receive().
    cmd->add_option("--rate", args->rate,
                    "sample rate of raw input (standard input, .raw and .s16 files) in Hz "
                    "(default: the plug-in's preferred rate)")
        ->check(CLI::Range(waveform::min_rate, waveform::max_rate));
    cmd->add_option("--channel", args->channel,
                    "channel of a multichannel file, from 1 (default 1)")
        ->check(CLI::Range(1, 64));
    cmd->add_flag("--partial", args->partial,
                  "write incomplete files too, missing parts as zeros (name.partial)");
    cmd->add_flag("--force", args->force, "overwrite existing files instead of adding .1, .2, ...");
    cmd->add_flag("-q,--quiet", args->quiet, "no report");
    cmd->add_flag("-v,--verbose", args->verbose, "report every frame and every plug-in line");
    add_air_options(*cmd, args->air, false);
    add_modem_options(*cmd, args->params, false);
    add_plugin_option(*cmd, args->plugin);
    cmd->callback([args] { run_receive(*args); });
}

}  // namespace chorus
