// chorus channel IN OUT: passes audio through the simulated radio channel of
// channel.h, from file or raw pipe to file or raw pipe.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/commands.h"
#include "audio/audio.h"
#include "audio/channel.h"
#include "session/progress.h"

namespace chorus {

namespace {

// Runs a recording or a live stream block by block through a Channel and writes the result to a
// sink. The callback set in register_channel hands the parsed options to run_channel, which turns
// them into ChannelOptions. When an S/N is given without a signal power, the input is first held
// in memory and measured; otherwise blocks go straight from source to sink. Both ways share one
// lambda for the block work and end with the channel's finish and then the sink's. An error on the
// way aborts the sink and is thrown on.
struct ChannelArgs {
    std::string in;
    std::string out;
    std::optional<double> snr_db;
    std::optional<double> power_db;
    double offset_hz = 0.0;
    double ppm = 0.0;
    std::string fading = "none";
    std::uint64_t seed = 1;
    unsigned rate = 8000;
    bool quiet = false;
};

// Serves both as the read size and as the step over a recording held in memory, so progress moves
// equally often either way: at 8000 Hz a block is 0.512 s.
constexpr std::size_t block_samples = 4096;

// Reads until the source returns 0; a short read does not end the loop. Just the first n samples
// of buf are appended, since the rest is left from an earlier read. An empty source gives an empty
// vector.
std::vector<int16_t> read_all(AudioSource &source) {
    std::vector<int16_t> all;
    std::vector<int16_t> buf(block_samples);
    while (const std::size_t n = source.read(buf.data(), buf.size())) {
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    return all;
}

void run_channel(const ChannelArgs &o) {
    // The rate option is used here alone. Everything below asks the source for its rate, so
    // channel, sink and progress agree on one value.
    std::unique_ptr<AudioSource> source = open_source(o.in, o.rate);
    ChannelOptions p;
    p.rate = source->rate();
    p.snr_db = o.snr_db;
    p.offset_hz = o.offset_hz;
    p.ppm = o.ppm;
    // Dereferenced without a test because the option's IsMember check admits three names only. A
    // name added there must also be known to parse_fading.
    p.fading = *parse_fading(o.fading);
    p.seed = o.seed;
    // Turns dB into a mean square: -3.01 gives 10^-0.301, about 0.5, the mean square of a
    // full-scale sine.
    if (o.power_db) p.signal_power = std::pow(10.0, *o.power_db / 10.0);

    // Without --power the S/N refers to the input's own active power, so the
    // input is read whole before the first output sample. Settings are checked
    // before that read.
    std::vector<int16_t> whole;
    // Without --snr there is no noise to scale, so no power is needed and the input can stream, as
    // it does with --power.
    const bool measure = p.snr_db && !o.power_db;
    if (measure) {
        ChannelOptions probe = p;
        // The real power is not known yet; a positive placeholder lets the constructor judge the
        // other settings.
        probe.signal_power = 1.0;
        Channel{probe};  // refuses bad settings before the long read
        whole = read_all(*source);
        std::vector<float> x(whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) x[i] = from_pcm(whole[i]);
        p.signal_power = active_power(x, p.rate);
        // Noise is set relative to this power, and a ratio to zero would give zero noise at every
        // S/N.
        if (p.signal_power <= 0.0) {
            throw Error(source->describe() +
                        " is silent: no noise level follows from --snr; give "
                        "the signal power with --power");
        }
    }
    Channel channel(p);

    // Opened only after the settings are accepted and the power is known, so a refused setting or
    // a silent input throws before the output is touched.
    std::unique_ptr<AudioSink> sink = open_sink(o.out, source->rate());
    // A long recording takes a while: progress through its audio, on
    // standard error (the output is often standard output). A stream of
    // unknown length, a link in a pipe, runs as long as its writer: none.
    Progress progress(stderr, stderr_is_terminal(), o.quiet || source->length() == 0);
    progress.begin("channel", static_cast<double>(source->length()) / source->rate());
    double done = 0;
    std::vector<int16_t> out;
    const auto pass = [&](std::span<const int16_t> block) {
        out.clear();
        channel.process(block, out);
        sink->write(out);
        // Counts input samples, not output: with a clock offset the two differ, by about 0.4
        // samples a block at 100 ppm, and the total given to begin is input time.
        done += static_cast<double>(block.size()) / source->rate();
        progress.update(done);
    };
    try {
        if (measure) {
            const std::span<const int16_t> all(whole);
            // The last block may be short: 10000 samples pass as 4096, 4096 and 1808.
            for (std::size_t at = 0; at < all.size(); at += block_samples)
                pass(all.subspan(at, std::min(block_samples, all.size() - at)));
        } else {
            std::vector<int16_t> buf(block_samples);
            while (const std::size_t n = source->read(buf.data(), buf.size()))
                pass(std::span<const int16_t>(buf.data(), n));
        }
        // The buffer still holds the last block's output, which would otherwise be written twice.
        // The channel's finish must follow the last block, and the sink's finish the last write;
        // both sit inside the try so that a failure there aborts the sink too.
        out.clear();
        channel.finish(out);
        sink->write(out);
        sink->finish();
    } catch (...) {
        progress.end();
        sink->abort();
        throw;
    }
    progress.end();

    // Asked after finish, so that clipping in the final samples is counted as well.
    if (channel.clipped() > 0) {
        warn(std::to_string(channel.clipped()) +
             " output samples clipped at full scale; lower the input level");
    }
}

}  // namespace

void register_channel(CLI::App &app) {
    // The options write into this struct and the callback reads it, both after this function has
    // returned. The callback's copy of the pointer keeps it alive.
    auto opts = std::make_shared<ChannelArgs>();
    CLI::App *cmd = app.add_subcommand(
        "channel",
        "Pass audio through a simulated HF radio channel: white noise at an S/N in "
        "3000 Hz, frequency offset, sample-clock offset and two-path fading.");
    cmd->footer(
        "Stages in order: clock offset, fading, frequency offset, noise. Without --power "
        "the S/N refers to the average power of the input's active parts (10 ms blocks "
        "within 20 dB of the loudest), and the input is read whole first. "
        "Examples:\n"
        "  chorus channel tx.wav rx.wav --snr 6 --fading moderate\n"
        "  chorus send ... -o - | chorus channel - - --snr 10 --offset 20 --ppm 100 | "
        "chorus receive - ...");
    cmd->add_option("IN", opts->in, "input audio file, or - for raw 16-bit LE on standard input")
        ->required();
    cmd->add_option("OUT", opts->out,
                    "output audio file (format from the extension), or - for raw 16-bit LE "
                    "on standard output")
        ->required();
    // Has no default on purpose: an absent option leaves the optional empty, which run_channel
    // tells apart from a given 0 dB.
    cmd->add_option("--snr", opts->snr_db,
                    "S/N in dB: signal power against noise power in a 3000 Hz bandwidth; "
                    "no noise when absent");
    cmd->add_option("--power", opts->power_db,
                    "signal power for --snr in dB relative to a mean square of 1 (full-scale "
                    "sine: -3.01); streams without reading the input whole");
    cmd->add_option("--offset", opts->offset_hz, "frequency offset in Hz added to every frequency")
        ->default_val(0.0);
    cmd->add_option("--ppm", opts->ppm,
                    "sample-clock offset: 1 + ppm/1e6 output samples per input sample "
                    "(a tone at f leaves at f/(1 + ppm/1e6))")
        ->default_val(0.0);
    cmd->add_option("--fading", opts->fading,
                    "two-path fading: moderate (1 ms, 0.5 Hz Doppler spread) or "
                    "poor (2 ms, 1 Hz)")
        ->check(CLI::IsMember({"none", "moderate", "poor"}))
        ->default_val("none");
    cmd->add_option("--seed", opts->seed, "seed of the noise and fading draws")->default_val(1);
    cmd->add_option("--rate", opts->rate, "sample rate in Hz of raw input on standard input")
        ->check(NumberRange(1000u, 768000u))
        ->default_val(8000);
    cmd->add_flag("-q,--quiet", opts->quiet, "no progress");
    cmd->callback([opts] { run_channel(*opts); });
}

}  // namespace chorus
