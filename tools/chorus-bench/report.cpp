/*
 * Turns measured points into single figures and Markdown tables. Points are picked by sweep name,
 * channel and code, reduced to the share of frames that came through, and searched for the S/N
 * where that share is 90 %; the throughput, Eb/N0 and target verdicts mostly build on that
 * crossing. NaN stands for a figure that could not be had: it passes through the arithmetic and
 * ends as a dash or as words in the table. The searches need each curve's points in rising S/N
 * order, which they take over from the results without sorting. Nothing is kept between calls.
 */
#include "report.h"

#include <cmath>
#include <vector>

#include "base/textformat.h"
#include "robust/robustframe.h"
#include "stats.h"
#include "theory.h"

namespace chorus::bench {

namespace {

// Indexed by fectype, 0 to 3; summary_table() loops over the same range.
const char *const code_names[4] = {"none", "Hamming (15,11)", "BCH (15,7)", "Reed-Muller (15,5)"};

// Formats one double, so format may hold a single floating-point conversion. For NaN the whole
// format is dropped, unit included: "%.1f dB" gives a bare dash.
std::string fmt(const char *format, double v) {
    if (std::isnan(v)) return "—";
    return formatted(format, v);
}

// Points of one curve, in S/N order (the plan lists them so).
std::vector<const Measured *> curve(std::span<const Measured> results, const std::string &sweep,
                                    const std::string &channel, int fectype, double offset_hz,
                                    double ppm) {
    // The pointers lead into results, so they hold only as long as its storage does.
    std::vector<const Measured *> out;
    for (const Measured &m : results) {
        const TrialSettings &s = m.point.settings;
        // Offsets are compared exactly, which works for values written out in the plan and the
        // caller alike, such as 40 or -200; a computed value could miss its curve through
        // rounding.
        if (m.point.sweep == sweep && channel_name(s) == channel && s.fectype == fectype &&
            s.offset_hz == offset_hz && s.ppm == ppm)
            out.push_back(&m);
    }
    return out;
}

// A point with no frames sent counts as 0, a full failure, and so keeps the division from a zero
// divisor.
double fsr(const Tally &t) {
    return t.frames_sent ? static_cast<double>(t.frames_ok) / static_cast<double>(t.frames_sent)
                         : 0.0;
}

// The cost of an offset: the worse of the two signs, against no offset.
double offset_cost(std::span<const Measured> results, const std::string &sweep, double v,
                   bool clock) {
    // The base is the same code on AWGN without offset. With it at 3.0 dB, and the crossings at
    // 3.4 and 3.7 dB for the two signs, the cost is 0.7 dB.
    const double base = snr_at_90(results, "snr", "awgn", 3);
    const double a = clock ? snr_at_90(results, sweep, "awgn", 3, 0, v)
                           : snr_at_90(results, sweep, "awgn", 3, v, 0);
    const double b = clock ? snr_at_90(results, sweep, "awgn", 3, 0, -v)
                           : snr_at_90(results, sweep, "awgn", 3, -v, 0);
    // NaN comes out when the base is missing or neither sign has a crossing.
    return std::fmax(a, b) - base;
}

}  // namespace

// Returns NaN where the curve has no crossing, and callers test for that before they use the
// value.
double snr_at_90(std::span<const Measured> results, const std::string &sweep,
                 const std::string &channel, int fectype, double offset_hz, double ppm) {
    std::vector<CurvePoint> pts;
    for (const Measured *m : curve(results, sweep, channel, fectype, offset_hz, ppm))
        pts.push_back({m->point.settings.snr_db, fsr(m->tally)});
    return crossing_from_above(pts, 0.9);
}

// Finds where the uncoded AWGN curve falls through a bit error rate, on a straight line between
// neighbouring points in log10 of the rate. With 1e-2 at 4 dB and 1e-4 at 6 dB, a target of 1e-3
// gives 4 + (-1 / -2) x 2 = 5 dB.
double raw_snr_at_ber(std::span<const Measured> results, double ber) {
    const double target = std::log10(ber);
    double prev_x = std::nan(""), prev_y = std::nan("");
    for (const Measured *m : curve(results, "snr", "awgn", 0, 0, 0)) {
        const Tally &t = m->tally;
        // A rate of zero has no logarithm. The previous point stays as it was, so the line may
        // span a skipped one.
        if (t.bit_errors == 0 || t.bits_compared == 0) continue;
        const double x = m->point.settings.snr_db;
        const double y =
            std::log10(static_cast<double>(t.bit_errors) / static_cast<double>(t.bits_compared));
        // The first fall from at or above the target to below it counts. y is then strictly less
        // than prev_y, so the divisor is never zero. A curve that starts below the target has no
        // such pair and gives NaN.
        if (!std::isnan(prev_y) && prev_y >= target && y < target)
            return prev_x + (target - prev_y) / (y - prev_y) * (x - prev_x);
        prev_x = x;
        prev_y = y;
    }
    return std::nan("");
}

std::string summary_table(std::span<const Measured> results) {
    std::string out =
        "| channel | fectype | code | information bit/s | S/N at 90 % frames (dB in 3000 Hz) "
        "| Eb/N0 per information bit (dB) | net throughput there (bit/s) |\n"
        "|---|---|---|---|---|---|---|\n";
    for (const char *channel : {"awgn", "moderate", "poor"}) {
        for (int fec = 0; fec <= 3; ++fec) {
            const auto pts = curve(results, "snr", channel, fec, 0, 0);
            // Besides leaving out the row, this keeps front() and back() below valid.
            if (pts.empty()) continue;
            const TrialSettings &settings = pts.front()->point.settings;
            const double snr = snr_at_90(results, "snr", channel, fec);
            // Throughput at the first measured point at or above the crossing:
            // good payload bits over the air time of all transmissions there.
            double net = std::nan("");
            for (const Measured *m : pts) {
                // The points rise in S/N, so the first match is the lowest: a crossing at 3.4 dB
                // takes the point at 4 when points lie at 3 and 4. The small margin admits a point
                // that the crossing falls on but for rounding. There, 90 good frames of 64 bytes
                // in 60 s make 768 bit/s.
                if (!std::isnan(snr) && m->point.settings.snr_db >= snr - 1e-9 &&
                    m->tally.air_seconds > 0) {
                    net = static_cast<double>(m->tally.frames_ok) * settings.counted_bytes() * 8 /
                          m->tally.air_seconds;
                    break;
                }
            }
            // Without a crossing the row names the highest S/N tried, and the NaN handed on turns
            // the Eb/N0 and throughput columns into dashes.
            out += std::string("| ") + channel + " | " + std::to_string(fec) + " | " +
                   code_names[fec] + " | " + fmt("%.0f", info_rate(settings)) + " | " +
                   (std::isnan(snr) ? std::string("not reached by ") +
                                          fmt("%.0f dB", pts.back()->point.settings.snr_db)
                                    : fmt("%.1f", snr)) +
                   " | " + fmt("%.1f", std::isnan(snr) ? snr : ebn0_db(snr, info_rate(settings))) +
                   " | " + fmt("%.0f", net) + " |\n";
        }
    }
    return out;
}

namespace {

// measured tells a mode with no points, which gets no row, from one that was run but never reached
// 90 %, where snr stays NaN and last_snr says how far the run went.
struct RobustFigures {
    double snr = std::nan("");  // S/N at 90 % frames
    double net = std::nan("");  // net bit/s of payload there
    double cpu = std::nan("");  // receiver CPU seconds per second of transmission
    double last_snr = std::nan("");
    bool measured = false;
};

// Does for a robust mode what curve() and summary_table() do for a block code, choosing points by
// the rate's id and adding the receiver's CPU load.
RobustFigures robust_figures(std::span<const Measured> results, const std::string &sweep,
                             const std::string &channel, int id) {
    RobustFigures f;
    std::vector<CurvePoint> pts;
    std::vector<const Measured *> ms;
    double cpu = 0, air = 0;
    for (const Measured &m : results) {
        const TrialSettings &s = m.point.settings;
        if (m.point.sweep != sweep || channel_name(s) != channel || s.robust != id) continue;
        pts.push_back({s.snr_db, fsr(m.tally)});
        ms.push_back(&m);
        cpu += m.tally.cpu_seconds;
        air += m.tally.air_seconds;
    }
    // Returns before ms.back() would be called on an empty list.
    if (ms.empty()) return f;
    f.measured = true;
    f.last_snr = ms.back()->point.settings.snr_db;
    f.snr = crossing_from_above(pts, 0.9);
    // Both sums run over all the curve's points, not just those at the crossing, so long
    // transmissions weigh more: 2 s of CPU over 400 s of air time give 0.005.
    f.cpu = air > 0 ? cpu / air : std::nan("");
    for (const Measured *m : ms)
        if (!std::isnan(f.snr) && m->point.settings.snr_db >= f.snr - 1e-9 &&
            m->tally.air_seconds > 0) {
            f.net = static_cast<double>(m->tally.frames_ok) * m->point.settings.counted_bytes() *
                    8 / m->tally.air_seconds;
            break;
        }
    return f;
}

std::string code_name(const robust::Rate &r) {
    const ConvShape s = shape_of(r.code);
    return "K=" + std::to_string(s.constraint) + " " + r.code_rate() + " at " +
           std::to_string(r.bitrate) + " bit/s";
}

}  // namespace

// Tries each sweep, channel and rate in turn and keeps the ones measured, so that runs at send
// length stand as rows of their own.
std::string robust_table(std::span<const Measured> results) {
    std::string out =
        "| channel | mode | code | information bit/s | S/N at 90 % frames (dB in 3000 Hz) "
        "| Eb/N0 per information bit (dB) | net throughput there (bit/s) "
        "| receive, CPU s per audio s |\n"
        "|---|---|---|---|---|---|---|---|\n";
    for (const char *sweep : {"robust", "robust-send"})
        for (const char *channel : {"awgn", "moderate", "poor"})
            for (const robust::Rate &r : robust::rates()) {
                const RobustFigures f = robust_figures(results, sweep, channel, r.id);
                if (!f.measured) continue;
                // One side has to be a std::string, since comparing two char pointers would
                // compare addresses and not text.
                const std::string where =
                    std::string(channel) +
                    (sweep == std::string("robust-send") ? ", send length" : "");
                out += "| " + where + " | " + r.name + " | " + code_name(r) + " | " +
                       fmt("%.0f", r.coded_rate()) + " | " +
                       (std::isnan(f.snr) ? "not reached by " + fmt("%.0f dB", f.last_snr)
                                          : fmt("%.1f", f.snr)) +
                       " | " +
                       fmt("%.1f", std::isnan(f.snr) ? f.snr : ebn0_db(f.snr, r.coded_rate())) +
                       " | " + fmt("%.0f", f.net) + " | " + fmt("%.5f", f.cpu) + " |\n";
            }
    return out;
}

std::string robust_targets_table(std::span<const Measured> results) {
    // The best rate that meets a throughput floor, per channel.
    auto best = [&](const char *sweep, const char *channel, double min_net) {
        // Starts with snr as NaN, which is also the answer when no rate qualifies.
        RobustFigures out;
        for (const robust::Rate &r : robust::rates()) {
            const RobustFigures f = robust_figures(results, sweep, channel, r.id);
            // Written as a negated >= so that a NaN throughput is rejected too; a plain < would be
            // false for it and let it pass.
            if (std::isnan(f.snr) || !(f.net >= min_net)) continue;
            // The lowest S/N wins and a tie keeps the earlier rate. With a floor of 900 bit/s, 1.2
            // dB at 850 loses to 1.6 dB at 950, which beats 2.4 dB at 1400.
            if (std::isnan(out.snr) || f.snr < out.snr) out = f;
        }
        return out;
    };
    // NaN is tested first, because it fails the comparison and would read as a miss. The limit
    // itself still meets the target. The unrounded value decides: 1.84 dB against 1.8 prints as
    // +1.8 dB but is missed by 0.0 dB.
    auto row = [](const std::string &target, double snr, double limit, const std::string &extra) {
        const std::string verdict = std::isnan(snr) ? "not reached"
                                    : snr <= limit  ? "met"
                                                    : "missed by " + fmt("%.1f dB", snr - limit);
        return "| " + target + " | " + fmt("%+.1f dB", snr) + extra + " | " + verdict + " |\n";
    };
    std::string out = "| target | measured | verdict |\n|---|---|---|\n";
    const RobustFigures fast = best("robust-send", "awgn", 900);
    out += row("AWGN, 90 % frames at <= +1.8 dB with >= 900 bit/s net (send length)", fast.snr, 1.8,
               " at " + fmt("%.0f bit/s", fast.net));
    // A floor of 0 admits any rate whose throughput is known, here and in the fading rows.
    const RobustFigures slow = best("robust", "awgn", 0);
    out += row("AWGN, 90 % frames at <= 0 dB at a slower rate", slow.snr, 0.0,
               " at " + fmt("%.0f bit/s", slow.net));
    const RobustFigures moderate = best("robust", "moderate", 0);
    out += row("moderate fading, 90 % frames at <= +7 dB", moderate.snr, 7.0,
               " at " + fmt("%.0f bit/s", moderate.net));
    const RobustFigures poor = best("robust", "poor", 0);
    out += row("poor fading, 90 % frames at <= +6 dB", poor.snr, 6.0,
               " at " + fmt("%.0f bit/s", poor.net));
    return out;
}

std::string targets_table(std::span<const Measured> results) {
    const double theory_snr = snr_db_for_ebn0(dqpsk_ebn0_db_at(1e-3), 2500);
    const double measured = raw_snr_at_ber(results, 1e-3);
    // NaN when the measured curve never crosses 1e-3, which the verdict reports as not measured.
    const double loss = measured - theory_snr;
    // The offsets must be ones the plan holds at both signs, as curve() matches them exactly.
    const double f40 = offset_cost(results, "freq_snr", 40, false);
    const double c200 = offset_cost(results, "clock_snr", 200, true);
    // The limit itself is a miss here, as the targets say less than; a negative cost counts as
    // met.
    auto verdict = [](double v, double limit) {
        return std::isnan(v) ? std::string("not measured")
               : v < limit   ? std::string("met")
                             : std::string("missed");
    };
    std::string out = "| target | measured | verdict |\n|---|---|---|\n";
    out += "| raw BER on AWGN within 2 dB of differential QPSK theory at BER 1e-3 | " +
           fmt("%.1f", measured) + " dB S/N against " + fmt("%.1f", theory_snr) + " dB: loss " +
           fmt("%.2f", loss) + " dB | " + verdict(loss, 2.0) + " |\n";
    out += "| ±40 Hz frequency offset costs < 1 dB at 90 % frames (Reed-Muller, depth 8) | " +
           fmt("%+.2f", f40) + " dB (worse sign) | " + verdict(f40, 1.0) + " |\n";
    out += "| ±200 ppm clock offset costs < 1 dB at 90 % frames (Reed-Muller, depth 8) | " +
           fmt("%+.2f", c200) + " dB (worse sign) | " + verdict(c200, 1.0) + " |\n";
    return out;
}

// Reads lock times from the Reed-Muller points on AWGN without offsets, one row per S/N.
std::string acquisition_table(std::span<const Measured> results) {
    std::string out =
        "| S/N (dB) | transmissions | preamble locked | median lock time (s) | 90th percentile (s) "
        "|\n"
        "|---|---|---|---|---|\n";
    for (const Measured *m : curve(results, "snr", "awgn", 3, 0, 0)) {
        const Tally &t = m->tally;
        // percentile() is handed the times as they are, so their sorted order matters here.
        const std::vector<double> &v = t.lock_seconds;  // sorted by run_points
        auto pct = [&](double q) { return percentile(v, q); };
        out += "| " + fmt("%.0f", m->point.settings.snr_db) + " | " +
               std::to_string(t.transmissions) + " | " +
               fmt("%.0f %%",
                   100.0 * static_cast<double>(t.locked) / static_cast<double>(t.transmissions)) +
               " | " + fmt("%.3f", pct(0.5)) + " | " + fmt("%.3f", pct(0.9)) + " |\n";
    }
    return out;
}

}  // namespace chorus::bench
