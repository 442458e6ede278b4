#include "sweep.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <ostream>
#include <thread>

#include "modem/waveform.h"
#include "robust/robustframe.h"
#include "stats.h"
#include "theory.h"

namespace chorus::bench {

namespace {

// The uncoded curves run without interleaving: without a code it only moves
// errors around. Every coded curve uses the modem's default depth.
constexpr int coded_depth = 8;
// S/N of the offset sweeps: a few dB above where the default configuration
// (Reed-Muller, depth 8) passes 90 % of frames on AWGN, so that a receiver
// that copes with an offset shows no loss and one that does not shows it.
constexpr double offset_snr_db = 8.0;
// `chorus send`'s frames: 128 bytes of file data behind the block frame's
// 21-byte header; with the HDLC frame check, flag and bit stuffing about 155
// bytes on the air.
constexpr unsigned send_frame_data = 128;
constexpr unsigned send_frame_payload = 128 + 21;
constexpr double send_frame_air_bytes = 155;

TrialSettings settings_for(int fectype, Fading fading, double snr_db) {
    TrialSettings s;
    s.fectype = fectype;
    s.depth = fectype == 0 ? 0 : coded_depth;
    s.fading = fading;
    s.snr_db = snr_db;
    return s;
}

void add_snr_range(std::vector<Point> &plan, const std::string &sweep, TrialSettings settings,
                   int from_db, int to_db, int transmissions) {
    for (int snr = from_db; snr <= to_db; ++snr) {
        settings.snr_db = snr;
        plan.push_back({sweep, settings, transmissions});
    }
}

// splitmix64: a well-mixed 64-bit value from any 64-bit input.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A point's identity for seeding: everything that defines its trials.
std::uint64_t point_key(const Point &p) {
    const TrialSettings &s = p.settings;
    const std::string text =
        p.sweep + '/' + std::to_string(s.bitrate) + '/' + std::to_string(s.depth) + '/' +
        std::to_string(s.fectype) + '/' + std::to_string(s.rate) + '/' + fading_name(s.fading) +
        '/' + std::to_string(s.snr_db) + '/' + std::to_string(s.offset_hz) + '/' +
        std::to_string(s.ppm) + '/' + std::to_string(s.frames) + '/' + std::to_string(s.payload) +
        (s.robust ? "/robust" + std::to_string(s.robust) : std::string());
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

// A robust rate: the plug-in without its block code and interleaver.
TrialSettings robust_settings(const robust::Rate &rate, Fading fading) {
    TrialSettings s;
    s.robust = rate.id;
    s.bitrate = rate.bitrate;
    s.fectype = 0;
    s.depth = 0;
    s.fading = fading;
    return s;
}

}  // namespace

std::vector<Point> full_plan() {
    std::vector<Point> plan;
    // Uncoded on AWGN: 16 frames per transmission and 300 transmissions, 2.7
    // million compared bits per point, so that the raw BER is measured down
    // to 1e-5 with tens of errors. On the fading channels a carrier lost in a
    // fade takes the rest of its transmission with it, so frames fail in
    // groups: more transmissions there, and S/N up to 40 dB, where the coded
    // curves reach 90 %.
    for (const Fading f : {Fading::none, Fading::moderate, Fading::poor}) {
        const bool awgn = f == Fading::none;
        const int from = awgn ? -2 : 0;
        const int to = awgn ? 14 : 40;
        TrialSettings raw = settings_for(0, f, 0);
        raw.frames = 16;
        add_snr_range(plan, "snr", raw, from, to, awgn ? 300 : 100);
        for (int fec = 1; fec <= 3; ++fec)
            add_snr_range(plan, "snr", settings_for(fec, f, 0), from, to, 100);
    }
    for (int off = -100; off <= 100; off += 10) {
        TrialSettings s = settings_for(3, Fading::none, offset_snr_db);
        s.offset_hz = off;
        plan.push_back({"freq", s, 50});
    }
    for (int ppm = -500; ppm <= 500; ppm += 50) {
        TrialSettings s = settings_for(3, Fading::none, offset_snr_db);
        s.ppm = ppm;
        plan.push_back({"clock", s, 50});
    }
    // S/N sweeps at the edges of the offsets a modem should take in its
    // stride, for the cost in dB at 90 % frame success.
    for (const double off : {-40.0, 40.0}) {
        TrialSettings s = settings_for(3, Fading::none, 0);
        s.offset_hz = off;
        add_snr_range(plan, "freq_snr", s, -2, 10, 100);
    }
    for (const double ppm : {-200.0, 200.0}) {
        TrialSettings s = settings_for(3, Fading::none, 0);
        s.ppm = ppm;
        add_snr_range(plan, "clock_snr", s, -2, 10, 100);
    }
    for (const Point &p : robust_plan()) plan.push_back(p);
    return plan;
}

// A robust rate in transmissions of seconds (0: the length `chorus send`
// makes by default), filled with 128-byte frames.
TrialSettings send_length(const robust::Rate &r, Fading f, double seconds) {
    TrialSettings s = robust_settings(r, f);
    ModemParams params;
    params.robust = &r;
    const ModemSettings tx = ModemSettings::transmitter(params);
    const double length = seconds > 0 ? seconds : r.send_seconds;
    const auto symbols = static_cast<std::size_t>(length * tx.symbol_rate()) -
                         static_cast<std::size_t>(tx.overhead_symbols());
    s.payload = send_frame_payload;
    s.net_bytes = send_frame_data;
    s.frames = std::max(1, static_cast<int>(static_cast<double>(robust::capacity(r, symbols)) /
                                            send_frame_air_bytes));
    return s;
}

std::vector<Point> robust_plan(double send_seconds) {
    // Robust mode beside the block codes: every rate on the three channels,
    // from where nothing arrives to where everything does.
    std::vector<Point> plan;
    for (const robust::Rate &r : robust::rates()) {
        for (const Fading f : {Fading::none, Fading::moderate, Fading::poor}) {
            const bool awgn = f == Fading::none;
            add_snr_range(plan, "robust", robust_settings(r, f), awgn ? -6 : -2, awgn ? 8 : 24,
                          100);
        }
    }
    // Every rate again in transmissions of the length `chorus send` makes by
    // default, of its 128-byte frames: the net rate a file sees, which the
    // short transmissions above cap with their fixed tune, preamble and
    // header time.
    for (const robust::Rate &r : robust::rates())
        for (const Fading f : {Fading::none, Fading::moderate, Fading::poor}) {
            const bool awgn = f == Fading::none;
            add_snr_range(plan, "robust-send", send_length(r, f, send_seconds), awgn ? -7 : -3,
                          awgn ? 4 : 14, 50);
        }
    return plan;
}

std::vector<Point> quick_plan() {
    std::vector<Point> plan;
    TrialSettings raw = settings_for(0, Fading::none, 8.0);
    raw.frames = 16;
    plan.push_back({"snr", raw, 8});
    // On the slope of the default code's curve (about 55 % in the full
    // sweep) and just above its 90 % point (about 99 %).
    plan.push_back({"snr", settings_for(3, Fading::none, 3.0), 12});
    plan.push_back({"snr", settings_for(3, Fading::none, 5.0), 12});
    TrialSettings freq = settings_for(3, Fading::none, offset_snr_db);
    freq.offset_hz = 40.0;
    plan.push_back({"freq", freq, 4});
    TrialSettings clock = settings_for(3, Fading::none, offset_snr_db);
    clock.ppm = 200.0;
    plan.push_back({"clock", clock, 4});
    TrialSettings soft = settings_for(0, Fading::none, 3.0);
    soft.robust = robust::rates().front().id;
    plan.push_back({"robust", soft, 12});
    return plan;
}

std::vector<Measured> run_points(const Plugin &plugin, std::span<const Point> points,
                                 unsigned threads, std::uint64_t seed,
                                 const std::function<void(std::size_t, std::size_t)> &progress) {
    struct Job {
        std::size_t point;
        int trial;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (int t = 0; t < points[i].transmissions; ++t) jobs.push_back({i, t});

    std::vector<Measured> results;
    for (const Point &p : points) results.push_back({p, {}});
    std::mutex lock;
    std::atomic<std::size_t> next{0}, done{0};
    auto worker = [&] {
        for (std::size_t j; (j = next.fetch_add(1)) < jobs.size();) {
            const Point &p = points[jobs[j].point];
            const std::uint64_t s =
                mix(mix(seed ^ point_key(p)) + static_cast<std::uint64_t>(jobs[j].trial));
            const Tally t = run_trial(plugin, p.settings, s);
            {
                std::lock_guard<std::mutex> g(lock);
                results[jobs[j].point].tally.add(t);
            }
            const std::size_t n = done.fetch_add(1) + 1;
            if (progress) progress(n, jobs.size());
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < std::max(threads, 1u); ++i) pool.emplace_back(worker);
    worker();
    for (auto &th : pool) th.join();
    // Tallies merge in completion order; sort what order could change.
    for (auto &m : results) std::sort(m.tally.lock_seconds.begin(), m.tally.lock_seconds.end());
    return results;
}

double info_rate(const TrialSettings &settings) {
    if (const robust::Rate *r = robust::find_rate(static_cast<uint8_t>(settings.robust)))
        return r->coded_rate();
    ModemSettings s;
    s.fectype = settings.fectype;
    return settings.bitrate * s.wordbits() / double{waveform::tones};
}

std::string mode_name(const TrialSettings &settings) {
    const robust::Rate *r = robust::find_rate(static_cast<uint8_t>(settings.robust));
    return r ? r->name : "block";
}

std::string channel_name(const TrialSettings &settings) {
    return settings.fading == Fading::none ? "awgn" : fading_name(settings.fading);
}

void write_csv(std::ostream &out, std::span<const Measured> results) {
    out << "sweep,channel,fectype,depth,freq_hz,clock_ppm,snr_db,ebn0_db,info_bps,"
           "transmissions,locked,frames_sent,frames_ok,fsr,fsr_lo,fsr_hi,"
           "bits_compared,bit_errors,ber,ber_lo,ber_hi,bits_missing,"
           "lock_median_s,lock_p90_s,air_s,net_bps,clipped,mode,rx_cpu_s\n";
    for (const Measured &m : results) {
        const TrialSettings &s = m.point.settings;
        const Tally &t = m.tally;
        const Interval fsr = wilson95(t.frames_ok, t.frames_sent);
        const Interval ber = wilson95(t.bit_errors, t.bits_compared);
        const double div_frames = static_cast<double>(std::max<std::uint64_t>(t.frames_sent, 1));
        const double div_bits = static_cast<double>(std::max<std::uint64_t>(t.bits_compared, 1));
        const double net = t.air_seconds > 0 ? static_cast<double>(t.frames_ok) *
                                                   s.counted_bytes() * 8 / t.air_seconds
                                             : 0.0;
        out << m.point.sweep << ',' << channel_name(s) << ',' << s.fectype << ',' << s.depth << ','
            << s.offset_hz << ',' << s.ppm << ',' << s.snr_db << ','
            << ebn0_db(s.snr_db, info_rate(s)) << ',' << info_rate(s) << ',' << t.transmissions
            << ',' << t.locked << ',' << t.frames_sent << ',' << t.frames_ok << ','
            << static_cast<double>(t.frames_ok) / div_frames << ',' << fsr.lo << ',' << fsr.hi
            << ',' << t.bits_compared << ',' << t.bit_errors << ','
            << static_cast<double>(t.bit_errors) / div_bits << ',' << ber.lo << ',' << ber.hi << ','
            << t.bits_missing << ',' << percentile(t.lock_seconds, 0.5) << ','
            << percentile(t.lock_seconds, 0.9) << ',' << t.air_seconds << ',' << net << ','
            << t.clipped << ',' << mode_name(s) << ',' << t.cpu_seconds << '\n';
    }
}

void write_theory_csv(std::ostream &out, unsigned bitrate, double from_db, double to_db) {
    out << "snr_db,ebn0_db,ber\n";
    for (int i = 0; from_db + 0.1 * i <= to_db + 1e-9; ++i) {
        const double snr = from_db + 0.1 * i;
        const double eb = ebn0_db(snr, bitrate);
        out << snr << ',' << eb << ',' << dqpsk_ber(std::pow(10.0, eb / 10.0)) << '\n';
    }
}

}  // namespace chorus::bench
