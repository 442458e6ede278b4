// chorus spectrum: a waterfall picture of a recording, with the tone grid
// and where the receiver heard the signal: the receiver of chorus receive,
// listening for the same settings.
#include <cstdio>
#include <filesystem>

#include "app/commands.h"
#include "audio/audio.h"
#include "base/error.h"
#include "base/io.h"
#include "modem/modem.h"
#include "modem/receivesettings.h"
#include "station/heard.h"
#include "station/waterfallimage.h"

namespace chorus {

namespace {

// What the parser fills in. The options are bound to these fields by reference and parsed after
// register_spectrum has returned, so the struct lives on the heap and the callback shares its
// ownership.
struct SpectrumArgs {
    std::string input;
    std::string output;
    std::string plugin;
    // 0 stands for "not given"; run_spectrum then puts the plug-in's preferred rate here before it
    // opens the source.
    unsigned rate = 0;
    int channel = 1;
    bool force = false;
    SpectrumOptions spectrum;
    ModemParams params;
    // Needed beside params: --mode block stores a null params.robust, so the pointer by itself
    // cannot say that a mode was asked for.
    bool mode_given = false;
};

// The recording is gone through once: the single call to hear yields both the picture's lines and
// the receptions marked on it, so the two share one time scale.
void run_spectrum(SpectrumArgs &a) {
    const Plugin &plugin = load_plugin(a.plugin);
    if (a.rate == 0) a.rate = ask_preferred_rate(plugin, a.params);
    // Tested before the input is opened, so that an existing picture is refused at once and not
    // after a long recording has been worked through.
    if (!a.force && std::filesystem::exists(a.output))
        throw Error(a.output + ": exists (--force replaces it)");
    // Users count channels from 1, open_source from 0: --channel 2 is passed as 1. From here on
    // the rate is asked of the source, not taken from a.rate.
    const auto source = open_source(a.input, a.rate, a.channel - 1);
    Spectrum spectrum(source->rate(), a.spectrum);
    // Used for the grid alone. The settings listened for are made from a.params, with --tunelen
    // and --prelen as given, since those options have the receiver's meaning in this command.
    const ModemParams rx_params = receiver_params(a.params);
    // What receive listens for, so that the marks are what receive hears.
    auto settings = receive_settings(a.params, a.mode_given);
    // Keeps the settings that fit the source's sample rate. If none does, the list stays whole, so
    // this step cannot leave hear with nothing to listen for.
    if (auto carried = carried_at(settings, source->rate()); !carried.empty())
        settings = std::move(carried);

    Waterfall w;
    HeardRecording heard = hear(plugin, settings, *source, spectrum);
    w.lines = std::move(heard.lines);
    w.receptions = std::move(heard.receptions);
    w.bin_hz = spectrum.bin_hz();
    w.line_seconds = spectrum.line_seconds();
    w.grid = tone_grid(ModemSettings::receiver(rx_params));
    // Reads w.lines, not heard.lines, which was moved from above. The line time is cut to whole
    // milliseconds: 0.0375 s shows as 37 ms.
    w.title = std::filesystem::path(a.input).filename().string() + "  (" +
              std::to_string(source->rate()) + " Hz, " + std::to_string(w.lines.size()) +
              " lines of " + std::to_string(static_cast<int>(w.line_seconds * 1000)) + " ms)";
    const auto png = waterfall_png(w);
    // The picture is complete in memory before the file is touched, and the report below is
    // printed after the write has returned, so a failed write throws without one.
    write_file_atomically(a.output, png);

    std::fprintf(stderr, "%s: %zu lines, %.1f Hz per bin, %zu reception%s\n", a.output.c_str(),
                 w.lines.size(), w.bin_hz, w.receptions.size(),
                 w.receptions.size() == 1 ? "" : "s");
    for (const auto &r : w.receptions)
        if (r.locked)
            std::fprintf(stderr, "  %.2f-%.2f s: locked, offset %+.1f Hz\n", r.from_s, r.to_s,
                         r.offset_hz);
        else
            std::fprintf(stderr, "  %.2f-%.2f s: tune tones (%+.1f Hz), no lock\n", r.from_s,
                         r.to_s, r.offset_hz);
}

}  // namespace

// Options are declared here and nothing is opened: the work starts in the callback, once the
// command line has been parsed.
void register_spectrum(CLI::App &app) {
    auto args = std::make_shared<SpectrumArgs>();
    auto *cmd = app.add_subcommand(
        "spectrum", "Draw a waterfall of a recording with the tone grid and the offset heard");
    cmd->footer(
        "Time runs down, frequency to the right. Ticks above the waterfall mark the 15 data\n"
        "tones (the longer, orange ones carry the tune tones); dashed lines the band's edges.\n"
        "Each reception is bracketed on the right with the offset the receiver measured, and\n"
        "the tones ticked where they were heard.\n"
        "Example:\n"
        "  chorus spectrum msg.wav -o waterfall.png");
    cmd->add_option("IN", args->input, "audio file (any format libsndfile reads), or - for raw")
        ->required();
    cmd->add_option("-o,--output", args->output, "PNG file to write")
        ->required()
        ->type_name("FILE");
    cmd->add_flag("--force", args->force, "replace an existing output file");
    cmd->add_option("--rate", args->rate,
                    "sample rate of raw input in Hz (default: the plug-in's preferred rate)")
        ->check(NumberRange(waveform::min_rate, waveform::max_rate));
    cmd->add_option("--channel", args->channel, "channel of a multichannel file, from 1")
        ->check(NumberRange(1, 64));
    cmd->add_option("--top", args->spectrum.top_hz, "highest frequency drawn, Hz")
        ->check(NumberRange(500.0, 24000.0))
        ->capture_default_str();
    cmd->add_option("--lines-per-second", args->spectrum.lines_per_second,
                    "waterfall lines per second of audio")
        ->check(NumberRange(1.0, 100.0))
        ->capture_default_str();
    // false selects the receiver's help texts, in which --tunelen and --prelen are what must be
    // heard and not what is sent.
    add_modem_options(*cmd, args->params, false);
    add_plugin_option(*cmd, args->plugin);
    // The copy of args keeps the struct alive after this function returns. --mode is counted here
    // because counts exist after parsing, not at registration.
    cmd->callback([args, cmd] {
        args->mode_given = cmd->count("--mode") > 0;
        run_spectrum(*args);
    });
}

}  // namespace chorus
