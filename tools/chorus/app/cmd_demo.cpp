// chorus demo: a text through the modem and a simulated radio channel, in
// one command, with the received text and the link report.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/commands.h"
#include "audio/channel.h"
#include "base/io.h"
#include "session/keyedtransmission.h"

#include "session/session.h"

namespace chorus {

namespace {

// Sends a file or the built-in text through modulator, simulated channel and receiver within one
// process, all in memory. run_demo leads: it frames the data with repair frames, modulates them
// into a MemorySink, passes the samples through the channel and feeds the result to a
// ReceiveSession. The delivery handler keeps the content only if its hash matches what was sent,
// and that decides the text shown and the exit status. The sent samples stay unchanged so that
// both sides can be saved as audio.
constexpr const char *demo_text =
    "chorus demo: this text went through the modem and a simulated HF channel\n"
    "with noise, a frequency offset and two-path fading, and came back byte for\n"
    "byte. Each 128-byte block travels in an HDLC frame with a CRC; the receiver\n"
    "checks every frame and the whole file before it hands anything over.\n"
    "73 de chorus\n";

// The help texts in register_demo repeat these defaults by hand, so a value changed here must be
// changed there too.
struct DemoArgs {
    std::string file;
    std::string wav;
    std::string plugin;
    double snr = 15.0;
    double offset = 30.0;
    double ppm = 20.0;
    std::string fading = "moderate";
    uint64_t seed = 1;
    // More than send's default: one short transmission has little to
    // average a fade over, and the demo should show repair at work.
    unsigned repair = 50;
    bool verbose = false;
    ModemParams params;
};

// Writes the recording in one piece. Without finish the file would not be completed, so it must
// follow the write.
void save(const std::string &path, const std::vector<int16_t> &samples, unsigned rate) {
    auto sink = open_sink(path, rate);
    sink->write(samples);
    sink->finish();
}

struct DemoFile {
    std::string name;
    std::vector<uint8_t> data;
};

// An empty path selects the built-in text, whose length leaves out the terminating zero. For a
// real file only the last path component becomes the name sent: /tmp/a/b.txt travels as b.txt.
DemoFile demo_file(const std::string &path) {
    if (path.empty())
        return {"demo.txt", {demo_text, demo_text + std::char_traits<char>::length(demo_text)}};
    return {std::filesystem::path(path).filename().string(), read_file(path)};
}

// Modulates the file as send would, with a second of quiet after the last
// transmission as on a real channel.
MemorySink transmit(const Plugin &plugin, const ModemParams &params, const DemoFile &file,
                    const SendPlan &plan) {
    Transmitter transmitter(plugin, params);
    // The sink takes the transmitter's rate, and run_demo later reads it back from the sink for
    // the channel, the saved files and the receiver.
    MemorySink sent(transmitter.rate());
    modulate(transmitter, plan, sent, {.lead_seconds = 0.5, .gap_seconds = 0.5});
    // The count is in samples, so passing the rate itself gives exactly one second.
    write_silence(sent, transmitter.rate());
    const ModemSettings &tx = transmitter.settings();
    // The duration printed covers the closing second of quiet too: 88000 samples at 8000 Hz read
    // as 11.0 s.
    std::printf(
        "sent %zu bytes (%s) in %zu transmission%s: %.1f s of audio at %u Hz, %u bit/s, %s\n",
        file.data.size(), file.name.c_str(), plan.transmissions.size(),
        plan.transmissions.size() == 1 ? "" : "s",
        static_cast<double>(sent.samples().size()) / transmitter.rate(), transmitter.rate(),
        tx.bitrate, describe_code(tx).c_str());
    return sent;
}

// Returns a new vector and leaves the input as it was, since run_demo may still save it as
// sent.wav. The rate must be the one the samples were made at, or the offsets and fading would be
// scaled wrongly.
std::vector<int16_t> through_channel(const DemoArgs &a, Fading fading,
                                     const std::vector<int16_t> &sent, unsigned rate) {
    ChannelOptions cp;
    cp.rate = rate;
    cp.snr_db = a.snr;
    cp.offset_hz = a.offset;
    cp.ppm = a.ppm;
    cp.fading = fading;
    cp.seed = a.seed;
    std::vector<int16_t> heard = apply_channel(sent, cp);
    std::printf(
        "channel: S/N %.1f dB in 3000 Hz, offset %+.1f Hz, clock %+.0f ppm, %s fading, "
        "seed %llu\n\n",
        a.snr, a.offset, a.ppm, fading_name(fading), static_cast<unsigned long long>(a.seed));
    return heard;
}

// Prints the text if it arrived whole; false if it did not.
bool show_received(const std::optional<fileframes::Bytes> &received) {
    // Tests the optional, not the size: an empty file that arrived whole is a success.
    if (!received) {
        std::printf(
            "\nthe text did not get through complete at these settings; try a higher --snr "
            "or --fading none\n");
        return false;
    }
    const auto &content = *received;
    std::printf("\n--- received text ---\n");
    // Writes by length rather than as a string, so zero bytes and percent signs in a file come out
    // unchanged.
    std::fwrite(content.data(), 1, content.size(), stdout);
    // The marker below should start its own line. The empty test must come first, because back()
    // on an empty container is undefined.
    if (!content.empty() && content.back() != '\n') std::printf("\n");
    std::printf("--- end ---\n");
    return true;
}

void run_demo(DemoArgs &a) {
    const Plugin &plugin = load_plugin(a.plugin);
    const auto fading = parse_fading(a.fading);
    // The option itself has no check on its values, so a wrong name is caught here, before
    // anything is modulated.
    if (!fading) throw Error("--fading must be none, moderate or poor, not '" + a.fading + "'");
    const DemoFile file = demo_file(a.file);

    // The receiver's parameters are derived from the sender's, so one set of modem options serves
    // both ends; settings that do not fit together are warned of before any audio is made.
    const ModemParams rxparams = receiver_params(a.params);
    const ModemSettings tx = ModemSettings::transmitter(a.params);
    for (const auto &w : compatibility_warnings(tx, ModemSettings::receiver(rxparams))) warn(w);

    // The repair share is a percentage of the data frames: 50 asks for 5 repair frames to 10 data
    // frames. The manifest made here also supplies the hash that the delivery is compared with.
    const auto outgoing =
        fileframes::make_frames(file.data, file.name, fileframes::default_block, a.repair);
    const SendPlan plan = plan_send(outgoing.manifest_frame, outgoing.frames(), tx, 10.0);
    MemorySink sent = transmit(plugin, a.params, file, plan);
    const unsigned rate = sent.rate();
    std::vector<int16_t> heard = through_channel(a, *fading, sent.samples(), rate);
    // Saved before reception starts, so the recordings exist even if the receiver fails or throws.
    if (!a.wav.empty()) {
        std::filesystem::create_directories(a.wav);
        save((std::filesystem::path(a.wav) / "sent.wav").string(), sent.samples(), rate);
        save((std::filesystem::path(a.wav) / "received.wav").string(), heard, rate);
    }

    // Brings out the lines printed so far before the receiver starts, even when standard output is
    // a pipe and buffers whole blocks.
    std::fflush(stdout);
    ReceiveOptions options;
    options.verbosity = a.verbose ? 2 : 1;
    ReceiveSession session(plugin, rxparams, rate, options, stdout);
    std::optional<fileframes::Bytes> received;
    session.set_delivery({[&](const reassembly::FileAssembly &, const reassembly::Delivered &d) {
                              // Matching on the hash means that only the file sent counts as
                              // received. The content is copied because the delivery is const and
                              // the text is shown after the session has run.
                              if (d.manifest.hash == outgoing.manifest.hash) received = d.content;
                              return true;
                          },
                          nullptr});
    // The samples are moved, not copied, so nothing below may use them; the saving above has to
    // come first.
    MemorySource source(std::move(heard), rate);
    session.run(source);
    std::printf("\n");
    session.summarise();

    // Sets the status instead of throwing, so the line telling where the audio was kept is still
    // printed.
    if (!show_received(received)) set_exit_status(exit_incomplete);
    if (!a.wav.empty())
        std::printf("audio kept in %s/sent.wav and %s/received.wav\n", a.wav.c_str(),
                    a.wav.c_str());
}

}  // namespace

void register_demo(CLI::App &app) {
    auto args = std::make_shared<DemoArgs>();
    auto *cmd = app.add_subcommand(
        "demo", "Send a short text through a simulated radio channel and receive it");
    cmd->footer(
        "Try: chorus demo --snr 10 --fading poor  (harder: frames may be lost)\n"
        "     chorus demo --wav /tmp/demo          (keep the audio to listen to)");
    cmd->add_option("--file", args->file, "send this file instead of the built-in text");
    cmd->add_option("--wav", args->wav, "keep the sent and received audio in this folder")
        ->type_name("DIR");
    cmd->add_option("--snr", args->snr, "signal-to-noise ratio in dB in 3000 Hz (default 15)")
        ->check(NumberRange(-20.0, 100.0));
    cmd->add_option("--offset", args->offset, "frequency offset in Hz (default 30)")
        ->check(NumberRange(-1000.0, 1000.0));
    cmd->add_option("--ppm", args->ppm,
                    "clock offset of the receiving sound card in ppm (default 20)")
        ->check(NumberRange(-1000.0, 1000.0));
    // Takes any word at parse time; run_demo rejects the ones it does not know.
    cmd->add_option("--fading", args->fading, "none, moderate or poor (default moderate)");
    cmd->add_option("--seed", args->seed, "noise and fading seed (default 1)");
    cmd->add_option("--repair", args->repair, "repair frames per hundred data frames (default 50)")
        ->check(NumberRange(0u, fileframes::max_repair_percent))
        ->type_name("PERCENT");
    cmd->add_flag("-v,--verbose", args->verbose, "report every frame and every plug-in line");
    // What send would send.
    args->params.robust = robust::find_rate(default_send_mode);
    add_modem_options(*cmd, args->params, true);
    add_plugin_option(*cmd, args->plugin);
    cmd->callback([args, cmd] {
        // Has to wait for the callback, since it needs the options as parsed; run_demo then sees
        // the settled parameters.
        settle_transmit_mode(*cmd, args->params);
        run_demo(*args);
    });
}

}  // namespace chorus
