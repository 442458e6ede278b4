/*
 * Builds the options that several subcommands share, with their checks and help, and keeps two
 * things for the whole process: the loaded plug-in and the exit status. The option builders bind
 * to the caller's variables by reference, so these must outlive the parse, and defaults shown in
 * the help are those set when the builder is called. A value goes through its validator first,
 * which answers with an empty text or a complaint, and is then stored. Help, checks and
 * suggestions draw on the same limits and table of robust modes, so they agree. Neither global is
 * locked.
 */
#include "app/commands.h"

#include "app/suggest.h"
#include "audio/levelwatch.h"
#include "robust/convcode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace chorus {

namespace {

// Stays at success unless a command sets it. main returns it when no exception was thrown; a
// failure that throws gives exit_error instead.
int status = exit_ok;
// Null until the first load_plugin, then kept to the end of the process, so that references handed
// out stay valid.
std::unique_ptr<Plugin> loaded;

// One numeric option of the plug-in. lo and hi are both allowed values, and name gives the option
// its spelling after the two dashes.
struct Range {
    const char *name;
    unsigned lo, hi;
    std::string help;
};

// What the plug-in accepts; the host refuses anything else instead of
// letting the plug-in quietly limit it. A receiver without --bitrate,
// --fectype or --depth hears every setting they would narrow
// (receivesettings.h), and a transmitter in a robust mode by default takes
// them as the block code's (settle_transmit_mode), so the help of both
// says so rather than give one value.
Range range_of(ModemParams::Item item, bool transmit, bool robust_default) {
    // The limits depend on the direction, as one name can mean different things to sender and
    // receiver.
    const waveform::Limits l = limits_of(item, transmit);
    // The three settings that a robust mode fixes itself; the other two apply in either kind of
    // mode.
    const bool block_code =
        item == ModemParams::bitrate || item == ModemParams::depth || item == ModemParams::fectype;
    // With a fallback of 8, a transmitter that defaults to a robust mode says "default: 8 in the
    // block code, ..." for these three; otherwise the text is just "default 8".
    const std::string fallback =
        transmit && robust_default && block_code
            ? " (default: " + std::to_string(l.fallback) +
                  " in the block code, which it selects when given without --mode)"
            : " (default " + std::to_string(l.fallback) + ")";
    const auto range = [&l](const char *name, const std::string &help) {
        return Range{name, l.lo, l.hi, help};
    };
    switch (item) {
        case ModemParams::bitrate:
            return range("bitrate", "gross bit rate in bit/s" +
                                        (transmit ? fallback
                                                  : " (default: " + std::to_string(l.fallback) +
                                                        " for the block codes, each robust "
                                                        "mode's own)") +
                                        "; the same on both sides");
        case ModemParams::depth:
            return range("depth", "interleaver depth of the block code in code words, 0 = off" +
                                      (transmit ? fallback
                                                : " (default: " + std::to_string(l.fallback) +
                                                      ", and the robust modes heard too)") +
                                      "; the same on both sides");
        case ModemParams::fectype:
            return range("fectype",
                         "block code: 0 none, 1 Hamming(15,11), 2 BCH(15,7), 3 Reed-Muller(15,5)" +
                             (transmit ? fallback : std::string(" (default: every one at once)")) +
                             "; the same on both sides");
        // One item, two meanings: how many symbols a transmitter sends, or how many a receiver
        // wants to hear before it goes on.
        case ModemParams::tunelen:
            return transmit ? range("tunelen", "tune-tone symbols sent" + fallback)
                            : range("tunelen",
                                    "tune-tone symbols required before the preamble search, 0 = "
                                    "search for the preamble alone" +
                                        fallback);
        case ModemParams::prelen:
            // Robust receivers lock on fewer detections (their own votes).
            return transmit
                       ? range("prelen", "preamble symbols sent" + fallback)
                       : range("prelen", "preamble detections needed to lock (default: " +
                                             std::to_string(l.fallback) + " in the block codes, " +
                                             std::to_string(robust::lock_votes) +
                                             " in the robust modes)");
        default:
            break;
    }
    return {"?", 0, 0, ""};
}

// What --mode means to a transmitter whose default is params.robust, or to
// a receiver (which hears every mode unless told one).
std::string mode_help(const ModemParams &params, bool transmit) {
    std::string help =
        "block: the plug-in's block code; robust modes code in the host with soft decisions and "
        "set bitrate, fectype and depth themselves:";
    // Listed from the table, so a mode added there appears in the help unasked. Rates are cut to
    // whole bit/s.
    for (const robust::Rate &r : robust::rates())
        help += std::string(" ") + r.name + " (" +
                std::to_string(static_cast<int>(r.coded_rate())) + " bit/s)";
    // Three endings: a receiver hears all modes, a transmitter with no robust mode set defaults to
    // block, and any other names its mode and what would undo it.
    if (!transmit) return help + " (default: every mode at once)";
    if (!params.robust) return help + " (default block)";
    return help + " (default " + params.robust->name +
           "; block when --bitrate, --fectype or --depth is given)";
}

// "block|robust|robust-strong|robust-slow", with another separator.
std::string mode_names(const std::string &separator) {
    // block is written out because it is not in the table of robust modes.
    std::string names = "block";
    for (const robust::Rate &r : robust::rates()) names += separator + r.name;
    return names;
}

}  // namespace

void set_exit_status(int s) {
    status = s;
}
int exit_status() {
    return status;
}

void warn(const std::string &text) {
    std::fprintf(stderr, "chorus: warning: %s\n", text.c_str());
}

// Works on its own copy, so the caller keeps tunelen and prelen for transmitting.
ModemParams receiver_params(ModemParams params) {
    params.values[ModemParams::tunelen].reset();
    params.values[ModemParams::prelen].reset();
    return params;
}

double band_edge_hz(const ModemSettings &s) {
    return s.band_edge_hz();
}

void add_level_option(CLI::App &cmd, double &level_db) {
    cmd.add_option("--level", level_db,
                   "transmit level in dB below full scale, 0 for the modem's full level "
                   "(default " +
                       number_text(level_db) +
                       "); e.g. -6 halves the amplitude, to keep the radio's audio input "
                       "from overdriving")
        ->type_name("DB")
        ->check(CLI::Validator(
            [](std::string &v) -> std::string {
                // end shows where the number stopped: "-6dB" stops at the d and is refused. An
                // empty text also leaves *end at the terminator, hence the separate test for it.
                char *end = nullptr;
                const double db = std::strtod(v.c_str(), &end);
                // Written so that NaN fails too.
                if (v.empty() || *end != '\0' || !(db >= min_level_db && db <= 0))
                    return "must be a level from " +
                           std::to_string(static_cast<int>(min_level_db)) + " to 0 dB, not " + v;
                return {};
            },
            std::to_string(static_cast<int>(min_level_db)) + "..0", "level"));
}

void add_plugin_option(CLI::App &cmd, std::string &path) {
    cmd.add_option("--plugin", path,
                   "modem plug-in to load (default: libchorus.so beside chorus, else the "
                   "installed one)")
        ->type_name("PATH");
}

// Call it after parsing, as it goes by what was given. --depth 8 alone turns a robust default into
// block; --mode robust --depth 8 keeps the robust mode, because an explicit --mode returns first.
void settle_transmit_mode(const CLI::App &cmd, ModemParams &params) {
    if (cmd.count("--mode") > 0) return;
    for (const char *block_option : {"--bitrate", "--fectype", "--depth"})
        if (cmd.count(block_option) > 0) params.robust = nullptr;
}

std::string describe_code(const ModemSettings &s) {
    if (!s.robust)
        return "fectype " + std::to_string(s.fectype) + ", depth " + std::to_string(s.depth);
    // Two coded bits for each data bit read as "rate 1/2".
    const ConvShape shape = shape_of(s.robust->code);
    return std::string("mode ") + s.robust->name +
           " (convolutional code K=" + std::to_string(shape.constraint) + ", rate 1/" +
           std::to_string(shape.coded_per_bit) + ", soft decisions)";
}

// The path counts on the call that loads; later calls return the same plug-in whatever path they
// pass. If loading throws, nothing is stored and a later call tries again.
const Plugin &load_plugin(const std::string &path) {
    if (!loaded) loaded = std::make_unique<Plugin>(path.empty() ? Plugin::default_path() : path);
    return *loaded;
}

void add_modem_options(CLI::App &cmd, ModemParams &params, bool transmit) {
    cmd.add_option_function<std::string>(
           "--mode",
           [&params](const std::string &v) {
               // find_rate gives null for an unknown name too, which would pass for block here.
               // The check below runs before this and refuses such names.
               params.robust = v == "block" ? nullptr : robust::find_rate(v);
           },
           mode_help(params, transmit))
        ->type_name("MODE")
        ->group("Modem")
        ->check(CLI::Validator(
            [](std::string &v) -> std::string {
                if (v == "block" || robust::find_rate(v)) return {};
                // The candidates for "did you mean": block has to be added by hand to the names
                // from the table. The nearest one is offered, or none if nothing is close.
                std::vector<std::string> modes = {"block"};
                for (const robust::Rate &r : robust::rates()) modes.emplace_back(r.name);
                const auto near = closest_names(v, modes);
                return "unknown mode '" + v + "'" +
                       (near.empty() ? "" : "; did you mean '" + near.front() + "'?") +
                       " The modes are " + mode_names(", ");
            },
            mode_names("|"), "mode"));
    // i is both the item and its place in params.values, so the two numberings must stay the same.
    for (std::size_t i = 0; i < ModemParams::count; ++i) {
        const Range r =
            range_of(static_cast<ModemParams::Item>(i), transmit, params.robust != nullptr);
        // Keeps the text as typed and not the number: the plug-in reads it itself, so "0x10"
        // reaches it as "0x10". i is captured by value because the loop variable is gone by then.
        auto *opt = cmd.add_option_function<std::string>(
            std::string("--") + r.name,
            [&params, i](const std::string &v) { params.values[i] = v; }, r.help);
        opt->type_name("N");
        opt->group("Modem");
        opt->check(CLI::Validator(
            [r](std::string &v) -> std::string {
                // Same notation as the plug-in reads: decimal, 0x hex, 0 octal.
                char *end = nullptr;
                // strtoull sets errno on overflow but does not clear it, so an ERANGE left by an
                // earlier call would refuse a good number.
                errno = 0;
                // Base 0 goes by the prefix: "16", "0x10" and "020" are all sixteen.
                const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
                // Signs are refused by hand, because strtoull accepts "-1" and wraps it to a huge
                // value without an error.
                if (v.empty() || v[0] == '-' || v[0] == '+' || *end != '\0' || errno == ERANGE)
                    return "'" + v + "' is not a number";
                // Compared in the wide type: 4294967297 is refused as too large, where a cast to a
                // 32-bit unsigned would have made it 1.
                if (n < r.lo || n > r.hi)
                    return "must be " + std::to_string(r.lo) + ".." + std::to_string(r.hi) +
                           ", not " + v;
                return {};
            },
            std::to_string(r.lo) + ".." + std::to_string(r.hi), r.name));
    }
}

}  // namespace chorus
