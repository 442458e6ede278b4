// chorus-bench: error rates, offsets and acquisition of the modem measured
// through the real plug-in and the channel simulator, in memory, on all
// cores. `sweep` writes the CSV and tables behind docs/performance.md;
// `check` is the quick version with pass bands that CI runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "arqsweep.h"
#include "base/error.h"
#include "check.h"
#include "codecompare.h"
#include "emission.h"
#include "modem/plugin.h"
#include "report.h"
#include "sweep.h"
#include "tonesnr.h"

namespace {

using namespace chorus::bench;

// Holds the command-line values, apart from those codes and tones keep in structs of their own.
// The parser writes straight into these fields, so an initialiser here is what a run gets when the
// option is absent or its subcommand does not offer it: check has no --scale and runs at 1.0.
// Several subcommands bind the same field, which cannot clash because a run has exactly one
// subcommand.
struct Options {
    std::string plugin;
    // hardware_concurrency() may return 0 when the count is unknown, and at least one worker is
    // needed.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::uint64_t seed = 1;
    double scale = 1.0;
    std::string out = "bench-results";
    bool quick = false;
    bool robust = false;
    std::size_t arq_bytes = 20000;
    bool arq_sessions_only = false;
    // Plan filters and overrides (empty or negative: as planned).
    std::vector<std::string> modes;
    std::vector<std::string> channels;
    // Either empty or exactly LO and HI, which expected(2) at the option sees to; the filters test
    // for size 2 before they index it.
    std::vector<double> snr_range;
    int frames = 0;
    bool send_length = false;  // only robust mode in transmissions of `chorus send`'s length
    // A length above 0 also selects the robust plan in sweep(), even without --robust.
    double txlen = 0;          // those transmissions' length (0: `chorus send`'s default)
};

// An empty list is no filter and lets any name through; otherwise the name must equal an entry
// exactly, case included.
bool listed(const std::vector<std::string> &list, const std::string &name) {
    return list.empty() || std::ranges::find(list, name) != list.end();
}

// The plan cut down to the modes, channels and S/N asked for, with the
// frame count given on the command line.
std::vector<Point> tailored(std::vector<Point> plan, const Options &o) {
    // A point has to pass each filter that was given. The S/N bounds are inclusive: --snr 0 4
    // keeps points at 0 and 4 dB and drops one at 4.5. The sweep name matters only with
    // --send-length, which leaves nothing but the robust-send points.
    std::erase_if(plan, [&](const Point &p) {
        const double snr = p.settings.snr_db;
        return !listed(o.modes, mode_name(p.settings)) ||
               !listed(o.channels, channel_name(p.settings)) ||
               (o.snr_range.size() == 2 && (snr < o.snr_range[0] || snr > o.snr_range[1])) ||
               (o.send_length && p.sweep != "robust-send");
    });
    for (Point &p : plan) {
        if (o.frames > 0) p.settings.frames = o.frames;
    }
    return plan;
}

// Replaces the file's content. The one check covers opening too, since a failed open marks the
// stream as failed and the insertion after it does not clear that.
void write_file(const std::filesystem::path &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    if (!f) throw chorus::Error("cannot write " + path.string());
}

// Takes the plan by value because it changes the transmission counts. Each count is rounded to the
// nearest whole number and held at one or more, so that no point drops out at a small scale: 10 at
// 0.25 gives 3 (2.5 rounds away from zero), and 10 at 0.01 gives 1.
std::vector<Measured> run(const chorus::Plugin &plugin, std::vector<Point> plan, const Options &o) {
    for (Point &p : plan)
        p.transmissions = std::max(1, static_cast<int>(std::lround(p.transmissions * o.scale)));
    // Guards shown and the progress line, so that calls from several threads neither race on the
    // number nor mix their output.
    std::mutex lock;
    // Matches no percentage, so that 0 % is drawn too.
    int shown = -1;
    // Progress only for a person watching, not into CI logs.
    const bool tty = isatty(STDERR_FILENO) != 0;
    auto progress = [&](std::size_t done, std::size_t total) {
        if (!tty) return;
        // The division cuts down: 199 of 200 still counts as 99, and 100 comes only with the last
        // transmission. As the line is redrawn only when this number changes, the closing newline
        // is written once.
        const int pct = static_cast<int>(100 * done / total);
        std::lock_guard<std::mutex> g(lock);
        if (pct != shown) {
            shown = pct;
            std::fprintf(stderr, "\rchorus-bench: %3d %% of %zu transmissions", pct, total);
            if (done == total) std::fputc('\n', stderr);
        }
    };
    return run_points(plugin, plan, o.threads, o.seed, progress);
}

// Measures a plan, then writes two CSV files and five tables into the output folder; all the
// tables but the acquisition one are printed as well. Errors leave as exceptions for main() to
// report.
int sweep(const Options &o) {
    const chorus::Plugin plugin(o.plugin.empty() ? chorus::Plugin::default_path() : o.plugin);
    // --quick is tested first and wins over the robust switches, of which any one is enough to
    // pick the robust plan. The filters then cut down whichever plan was picked.
    const auto results =
        run(plugin,
            tailored(o.quick                                    ? quick_plan()
                     : o.robust || o.send_length || o.txlen > 0 ? robust_plan(o.txlen)
                                                                : full_plan(),
                     o),
            o);
    const std::filesystem::path dir(o.out);
    std::filesystem::create_directories(dir);
    {
        // The enclosing block ends these streams' lives, so both files are flushed and closed
        // before the tables are written.
        std::ofstream csv(dir / "sweep.csv");
        write_csv(csv, results);
        std::ofstream theory(dir / "theory.csv");
        write_theory_csv(theory, 2500, -4, 16);
        if (!csv || !theory) throw chorus::Error("cannot write to " + dir.string());
    }
    // The tables are written whatever the plan held. Curves without points give no row in the
    // summary and robust tables, and the two target tables say not measured or not reached.
    write_file(dir / "summary.md", summary_table(results));
    write_file(dir / "targets.md", targets_table(results));
    write_file(dir / "acquisition.md", acquisition_table(results));
    write_file(dir / "robust.md", robust_table(results));
    write_file(dir / "robusttargets.md", robust_targets_table(results));
    std::cout << summary_table(results) << '\n'
              << targets_table(results) << '\n'
              << robust_table(results) << '\n'
              << robust_targets_table(results);
    return 0;
}

// Has its own plan and point type, so the channel and S/N filters of tailored() are repeated here
// in the same form, bounds inclusive.
int arq(const Options &o) {
    const chorus::Plugin plugin(o.plugin.empty() ? chorus::Plugin::default_path() : o.plugin);
    auto plan = arq_plan();
    std::erase_if(plan, [&](const ArqPoint &p) {
        // The unfaded channel goes by awgn in --channel, as in the sweep; the log file names below
        // use fading_name() for it as for the others.
        const std::string channel =
            p.fading == chorus::Fading::none ? "awgn" : fading_name(p.fading);
        return !listed(o.channels, channel) ||
               (o.snr_range.size() == 2 &&
                (p.snr_db < o.snr_range[0] || p.snr_db > o.snr_range[1]));
    });
    // The last argument asks for the one-way sendings besides the sessions, hence the inverted
    // flag.
    const auto results =
        run_arq(plugin, plan, o.arq_bytes, o.threads, o.seed, !o.arq_sessions_only);
    const std::filesystem::path dir(o.out);
    std::filesystem::create_directories(dir);
    {
        std::ofstream csv(dir / "arq.csv");
        write_arq_csv(csv, results);
        if (!csv) throw chorus::Error("cannot write to " + dir.string());
    }
    write_file(dir / "arq.md", arq_table(results));
    // One log per point. The S/N enters the name as whole dB, cut toward zero, so a point at 6.0
    // dB ends in -6.log.
    for (const auto &m : results)
        write_file(dir / (std::string("arq-") + fading_name(m.point.fading) + "-" +
                          std::to_string(static_cast<int>(m.point.snr_db)) + ".log"),
                   m.log);
    std::cout << arq_table(results);
    return 0;
}

// Uses neither seed nor threads, which is why main() offers this subcommand only --plugin and
// --out.
int emission(const Options &o) {
    const chorus::Plugin plugin(o.plugin.empty() ? chorus::Plugin::default_path() : o.plugin);
    const std::string table = emission_table(plugin);
    const std::filesystem::path dir(o.out);
    std::filesystem::create_directories(dir);
    write_file(dir / "emission.md", table);
    std::cout << table;
    return 0;
}

// Completes its own copy of the options with the shared ones. It loads no plug-in: the codes are
// compared on simulated tones.
int codes(CodeCompareOptions c, const Options &o, const std::string &fading) {
    const auto f = chorus::parse_fading(fading);
    // The channel reaches this point as plain text, so a wrong name is found only here; main()
    // turns the exception into a message and exit status 2.
    if (!f) throw std::invalid_argument("unknown fading: " + fading);
    c.fading = *f;
    c.threads = o.threads;
    c.seed = o.seed;
    std::cout << code_compare(c);
    return 0;
}

int tones(ToneSnrOptions t, const Options &o) {
    const chorus::Plugin plugin(o.plugin.empty() ? chorus::Plugin::default_path() : o.plugin);
    t.seed = o.seed;
    std::cout << tone_snr(plugin, t);
    return 0;
}

// Returns 0 when all bands are met and 1 when a value falls outside its band. The quick plan runs
// without tailored(), so that the points judged are the same in each run.
int check(const Options &o) {
    const chorus::Plugin plugin(o.plugin.empty() ? chorus::Plugin::default_path() : o.plugin);
    const auto results = run(plugin, quick_plan(), o);
    int failed = 0;
    for (const CheckResult &c : judge_quick(results)) {
        std::printf("%s: %s: %.4g, band [%.4g, %.4g]\n", c.pass() ? "pass" : "FAIL", c.name.c_str(),
                    c.value, c.floor, c.ceiling);
        // Failures are counted rather than returned at once, so that the log shows every band.
        failed += c.pass() ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace

// Binds the options to local variables, parses, then hands over to one subcommand. The variables
// have to outlive the parse, which writes into them through references taken while the options are
// set up.
int main(int argc, char **argv) {
    CLI::App app{"Measures the chorus modem: error rates, offsets, acquisition"};
    app.require_subcommand(1);
    Options o;
    // For the subcommands that take a plug-in, threads and a seed alike; the others add just the
    // ones they use.
    auto common = [&](CLI::App *cmd) {
        cmd->add_option("--plugin", o.plugin,
                        "libchorus.so to measure (default: beside this program)");
        cmd->add_option("--threads", o.threads, "worker threads (default: one per core)")
            ->check(CLI::Range(1u, 256u));
        cmd->add_option("--seed", o.seed, "seed of every random draw (default 1)");
    };
    CLI::App *sw = app.add_subcommand("sweep", "run the measurement plan and write CSV and tables");
    common(sw);
    sw->add_option("--out", o.out, "folder for sweep.csv, theory.csv and the tables")
        ->capture_default_str();
    sw->add_flag("--quick", o.quick, "the few points of the CI check instead of the full plan");
    sw->add_flag("--robust", o.robust, "robust mode's points alone");
    sw->add_option("--mode", o.modes, "only these modes: block, robust, robust-strong, ...");
    sw->add_option("--channel", o.channels, "only these channels: awgn, moderate, poor");
    sw->add_option("--snr", o.snr_range, "only S/N points from LO to HI dB")->expected(2);
    // The range starts at 1, which leaves 0 free to mean as planned.
    sw->add_option("--frames", o.frames, "64-byte frames per transmission (default: as planned)")
        ->check(CLI::Range(1, 100000));
    sw->add_flag("--send-length", o.send_length,
                 "only robust mode in transmissions of the length chorus send makes, filled with "
                 "its 128-byte file frames");
    sw->add_option("--txlen", o.txlen,
                   "those transmissions' length in seconds (default: chorus send's for the mode)")
        ->check(CLI::Range(1.0, 3600.0));
    sw->add_option("--scale", o.scale,
                   "multiply every point's transmissions (shorter or finer runs)")
        ->check(CLI::Range(0.001, 100.0));
    CLI::App *ck =
        app.add_subcommand("check", "run the quick plan and judge it against its pass bands");
    common(ck);
    CLI::App *aq = app.add_subcommand(
        "arq",
        "ARQ sessions against the best one-way setting: net throughput against S/N per channel");
    common(aq);
    aq->add_option("--channel", o.channels, "only these channels: awgn, moderate, poor");
    aq->add_option("--snr", o.snr_range, "only S/N points from LO to HI dB")->expected(2);
    aq->add_option("--out", o.out, "folder for arq.csv and arq.md")->capture_default_str();
    aq->add_option("--bytes", o.arq_bytes, "file size")->capture_default_str();
    aq->add_flag("--sessions-only", o.arq_sessions_only,
                 "no one-way sendings: the sessions alone, quicker while tuning them");
    CLI::App *em = app.add_subcommand(
        "emission", "occupied bandwidth and spurs of the transmit audio, against the plug-in's");
    em->add_option("--plugin", o.plugin, "libchorus.so to measure (default: beside this program)");
    em->add_option("--out", o.out, "folder for emission.md")->capture_default_str();
    CodeCompareOptions cc;
    // Kept as text beside cc, whose fading field codes() fills in after parsing it.
    std::string cc_fading = "none";
    CLI::App *cd = app.add_subcommand(
        "codes", "robust mode's K=9 and LDPC codes on simulated tones: block errors against S/N");
    cd->add_option("--threads", o.threads, "worker threads (default: one per core)")
        ->check(CLI::Range(1u, 256u));
    cd->add_option("--seed", o.seed, "seed of every random draw (default 1)");
    cd->add_option("--bytes", cc.bytes, "bytes per block")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    cd->add_option("--bitrate", cc.bitrate, "bit rate, for the symbol rate of the fading")
        ->check(CLI::IsMember({1000u, 2500u}))
        ->capture_default_str();
    cd->add_option("--channel", cc_fading, "none, moderate or poor")->capture_default_str();
    cd->add_option("--blocks", cc.blocks, "blocks per S/N point")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    cd->add_option("--from", cc.snr_from, "lowest S/N in 3000 Hz, dB")->capture_default_str();
    cd->add_option("--to", cc.snr_to, "highest S/N, dB")->capture_default_str();
    cd->add_option("--step", cc.snr_step, "S/N step, dB")
        ->check(CLI::Range(0.05, 10.0))
        ->capture_default_str();
    ToneSnrOptions ts;
    CLI::App *tn = app.add_subcommand(
        "tones", "per-tone Es/N0 of robust mode's real tone values against the S/N sent");
    tn->add_option("--plugin", o.plugin, "libchorus.so to measure (default: beside this program)");
    tn->add_option("--seed", o.seed, "seed of every random draw (default 1)");
    tn->add_option("--mode", ts.rate, "robust rate")->capture_default_str();
    tn->add_option("--snr", ts.snr_db, "S/N values in 3000 Hz, dB");
    tn->add_option("--transmissions", ts.transmissions, "transmissions per S/N")
        ->check(CLI::Range(1u, 10000u))
        ->capture_default_str();
    tn->add_option("--bytes", ts.bytes, "bytes per transmission")
        ->check(CLI::Range(64, 100000))
        ->capture_default_str();
    // Returns from main() itself on a bad command line or --help, with the parser's own message
    // and exit status; the try block below is not reached then.
    CLI11_PARSE(app, argc, argv);
    try {
        if (aq->parsed()) return arq(o);
        if (em->parsed()) return emission(o);
        if (cd->parsed()) return codes(cc, o, cc_fading);
        if (tn->parsed()) return tones(ts, o);
        // Only sweep and check are left here, since require_subcommand(1) lets no command line
        // through without exactly one subcommand.
        return sw->parsed() ? sweep(o) : check(o);
    } catch (const std::exception &e) {
        // Status 2 keeps a run that could not be done apart from a check that ran and failed,
        // which is 1.
        std::fprintf(stderr, "chorus-bench: %s\n", e.what());
        return 2;
    }
}
