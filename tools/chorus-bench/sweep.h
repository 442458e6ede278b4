// The measurement plan: which points are measured, with how many
// transmissions each, run on all cores, and the CSV that records them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "trial.h"

namespace chorus::bench {

// One measured point: transmissions independent trials of settings.
struct Point {
    std::string sweep;  // "snr", "freq", "clock", "freq_snr", "clock_snr"
    TrialSettings settings;
    int transmissions = 0;
};

struct Measured {
    Point point;
    Tally tally;
};

// The full plan of `make bench` and the quick plan of the CI check.
std::vector<Point> full_plan();
std::vector<Point> quick_plan();
// Robust mode's points alone (sweeps "robust" and "robust-send"; part of
// the full plan); the "robust-send" transmissions send_seconds long, 0 for
// the length `chorus send` makes by default.
std::vector<Point> robust_plan(double send_seconds = 0);

// Runs every transmission of every point on threads worker threads (one per
// core by default). Trial t of a point is seeded from seed, the point's
// parameters and t alone, so the results do not depend on the number of
// threads, on the order of the work or on the other points in the plan.
// progress (may be empty) is called from the workers with the number of
// transmissions done and the total.
std::vector<Measured> run_points(const Plugin &plugin, std::span<const Point> points,
                                 unsigned threads, std::uint64_t seed,
                                 const std::function<void(std::size_t, std::size_t)> &progress);

// Information bits per second: bitrate × data bits per 15-bit code word.
double info_rate(const TrialSettings &settings);
// "block" or the robust rate's name.
std::string mode_name(const TrialSettings &settings);
// "awgn", "moderate" or "poor".
std::string channel_name(const TrialSettings &settings);

// One CSV row per point, with a header line; see docs/performance.md for the
// columns.
void write_csv(std::ostream &out, std::span<const Measured> results);
// The theoretical raw bit error rate over an S/N span, as CSV.
void write_theory_csv(std::ostream &out, unsigned bitrate, double from_db, double to_db);

}  // namespace chorus::bench
