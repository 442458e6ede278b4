/*
 * Compares, for each channel condition, file transfer by ARQ sessions with the fastest one-way
 * setting that gets the same file through, and prints the results as CSV or as a Markdown table.
 * Worker threads claim plan points from a shared atomic index, and each writes only the result
 * record with that index, so records keep plan order without a lock. At a point, the optional
 * one-way search runs first, then several simulated sessions fold their outcome one after another
 * into the same record. The two writers only read finished records.
 */
#include "arqsweep.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "arq/arqcaller.h"
#include "arq/arqlistener.h"
#include "arq/arqsim.h"
#include "base/textformat.h"
#include "delivery/fileframes.h"
#include "robust/robustframe.h"
#include "session/session.h"

namespace chorus::bench {

namespace {

constexpr unsigned rate = 8000;
// One-way transmissions with the block code as `chorus send` makes them by
// default; the robust rates take their own length.
constexpr double block_txlen = 10;
// Seconds of silence after each one-way transmission, 4000 samples at 8000 Hz; they count towards
// the air time.
constexpr double gap = 0.5;
// A one-way setting counts where it completes the file at every one.
constexpr uint64_t oneway_seeds = 4;
// An ARQ session that has not finished by then counts as failed.
constexpr double session_limit = 3600;
// Sessions per point, each on channels of its own seeds: a single session
// scatters with the fades it happens to meet.
constexpr unsigned arq_sessions = 4;

// The engine's output is fixed by the C++ standard, so a given size and seed yield the same file
// on every platform. Each byte keeps the low 8 bits of one draw.
std::vector<uint8_t> content_of(std::size_t bytes, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> b(bytes);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

double power_of(const std::vector<int16_t> &audio) {
    std::vector<float> x(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) x[i] = from_pcm(audio[i]);
    return active_power(x, rate);
}

// A setting `chorus send` could be given: the code, the repair frames, and
// the longest transmission it makes at that code by default.
struct OneWaySetting {
    std::string name;
    ModemParams params;
    unsigned repair = 0;
    double txlen = 0;
};

// Order matters for ties: best_one_way replaces its choice only for a strictly shorter time, so of
// two equally fast settings the one listed first stays, and those without repair frames come
// first.
std::vector<OneWaySetting> oneway_settings() {
    std::vector<OneWaySetting> out;
    for (unsigned repair : {0u, fileframes::default_repair_percent}) {
        const std::string with = ", " + std::to_string(repair) + " % repair";
        for (int code = 0; code <= 3; ++code)
            out.push_back({"fectype " + std::to_string(code) + with, ModemParams::block_code(code),
                           repair, block_txlen});
        for (const auto &robust_rate : robust::rates())
            out.push_back({robust_rate.name + with, ModemParams::robust_mode(robust_rate), repair,
                           robust_rate.send_seconds});
    }
    return out;
}

// The file sent once at s: its air time with the gaps, and whether it came
// through the channel complete.
struct OneWay {
    double seconds = 0;
    bool complete = false;
};

// Works offline in three stages: the complete audio is built, passed through the channel, then fed
// to a receiver. The seed enters only at the channel, after the air time has been fixed.
OneWay one_way(const Plugin &plugin, const std::vector<uint8_t> &content, const OneWaySetting &s,
               const ArqPoint &point, uint64_t seed) {
    const auto file =
        fileframes::make_frames(content, "file.bin", fileframes::default_block, s.repair);
    const SendPlan plan = plan_send(file.manifest_frame, file.frames(),
                                    ModemSettings::transmitter(s.params), s.txlen);
    Transmitter tx(plugin, s.params, rate);
    std::vector<int16_t> audio(rate / 2, 0);
    for (const auto &t : plan.transmissions) {
        tx.transmit(t, [&audio](std::span<const int16_t> hop) {
            audio.insert(audio.end(), hop.begin(), hop.end());
        });
        audio.insert(audio.end(), static_cast<std::size_t>(gap * rate), 0);
    }
    // The time is taken before the closing silence is appended, so those two seconds are not
    // charged. A single transmission of 10 s counts as 0.5 + 10 + 0.5 = 11 s: lead-in, audio, gap.
    OneWay out;
    out.seconds = static_cast<double>(audio.size()) / rate;
    audio.insert(audio.end(), 2 * rate, 0);  // the receiver's carrier ends

    ChannelOptions cp;
    cp.rate = rate;
    cp.snr_db = point.snr_db;
    cp.fading = point.fading;
    cp.seed = seed;
    cp.signal_power = power_of(audio);
    Channel channel(cp);
    std::vector<int16_t> heard;
    channel.process(std::span<const int16_t>(audio), heard);
    channel.finish(heard);

    // Declared before rx and therefore destroyed after it, so the stream pointer handed to rx
    // stays valid for the receiver's whole life.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> quiet(std::fopen("/dev/null", "w"),
                                                           &std::fclose);
    ReceiveSession rx(plugin, s.params, rate, ReceiveOptions{.verbosity = 0, .narrowed_by = {}},
                      quiet.get());
    // Must be in place before feed. The result is ORed, so one matching delivery is enough and a
    // later one with other content cannot undo it.
    rx.set_delivery({.file =
                         [&](const reassembly::FileAssembly &, const reassembly::Delivered &d) {
                             out.complete = out.complete || d.content == content;
                             return true;
                         },
                     .reception_end = nullptr});
    rx.feed(heard);
    rx.finish();
    return out;
}

// The fastest setting that completes the file on every channel seed (those
// of scripts/bench-files: 1 to oneway_seeds).
void best_one_way(const Plugin &plugin, const std::vector<uint8_t> &content, ArqMeasured &m) {
    // The first seed that fails ends the trials of a setting, and sent then holds that failure. If
    // all pass, sent holds the last seed's run, whose air time stands for the setting because the
    // channel seed does not influence it.
    for (const auto &setting : oneway_settings()) {
        OneWay sent;
        for (uint64_t seed = 1; seed <= oneway_seeds; ++seed) {
            sent = one_way(plugin, content, setting, m.point, seed);
            if (!sent.complete) break;
        }
        if (sent.complete && (!m.oneway_complete() || sent.seconds < m.oneway_s)) {
            m.oneway_setting = setting.name;
            m.oneway_s = sent.seconds;
        }
    }
}

// Runs one session and folds it into m, so calls for the same m must not overlap. The log
// callbacks read now by reference, and the air's clock callback advances it, which stamps the
// lines with simulated time.
void arq(const Plugin &plugin, const std::vector<uint8_t> &content, ArqMeasured &m, uint64_t seed) {
    double now = 0;
    const auto log = [&](const char *who) {
        return [&m, &now, who](const std::string &line) {
            m.log += fixed(now, 2) + " " + who + ": " + line + "\n";
        };
    };
    arq::CallerOptions cc;
    cc.call = "N0CALL";
    cc.to = "W1AW";
    arq::Caller caller(cc, {{"file.bin", content}}, log("N0CALL"));
    arq::ListenerOptions lc;
    lc.call = "W1AW";
    bool stored = false;
    arq::Listener listener(
        lc,
        {.store = [&](const reassembly::FileAssembly &,
                      const reassembly::Delivered &d) -> std::optional<std::string> {
             stored = d.content == content;
             return stored ? std::optional(d.manifest.name) : std::nullopt;
         },
         .keep = nullptr},
        log("W1AW"));
    arq::SimulatedAirOptions air;
    air.rate = rate;
    air.limit = session_limit;
    air.channel.snr_db = m.point.snr_db;
    air.channel.fading = m.point.fading;
    air.channel.seed = seed;
    air.clock = [&now](double t) { now = t; };
    caller.start(0);
    // After a success the simulation goes on until the listener has ended its session too; a
    // caller that failed stops it at once, without waiting for the listener.
    const auto r = arq::simulate(plugin, caller, listener, air, [&] {
        return caller.finished() && (listener.sessions_ended() > 0 || !caller.succeeded());
    });
    const bool complete = stored && caller.succeeded();
    // The rate covers the whole session, not just the file: 10000 bytes in 400 s give 200 bit/s.
    // An incomplete session counts as 0, which also pulls slowest_bps down to 0.
    const double bps = complete ? 8.0 * static_cast<double>(content.size()) / r.seconds : 0;
    // Has to precede the increment: a count of 0 marks the first session, whose rate starts the
    // minimum.
    m.slowest_bps = m.sessions == 0 ? bps : std::min(m.slowest_bps, bps);
    ++m.sessions;
    m.completed += complete;
    m.arq_complete = m.completed == m.sessions;
    // Running mean, which needs the count to include this session already: 100 s and then 200 s
    // give 100, then 100 + (200 - 100) / 2 = 150.
    m.arq_session_s += (r.seconds - m.arq_session_s) / m.sessions;
    // The caller was given a single file, so the first report is the one wanted. Bursts and rungs
    // are totals over the sessions, not means.
    if (!caller.reports().empty()) {
        const auto &f = caller.reports().front();
        m.arq_file_s += (f.seconds - m.arq_file_s) / m.sessions;
        m.bursts += f.bursts;
        m.repair_bursts += f.repair_bursts;
        for (const auto &[name, n] : f.rungs) m.rungs[name] += n;
    }
}

}  // namespace

std::string ArqMeasured::settings() const {
    return arq::settings_text(rungs);
}

// Gives 21 points, 7 for each kind of channel; only the channel without fading is tried at 0 dB.
std::vector<ArqPoint> arq_plan() {
    std::vector<ArqPoint> plan;
    for (double snr : {0.0, 3.0, 6.0, 10.0, 15.0, 20.0, 30.0}) plan.push_back({Fading::none, snr});
    for (const Fading f : {Fading::moderate, Fading::poor})
        for (double snr : {3.0, 6.0, 10.0, 15.0, 20.0, 25.0, 30.0}) plan.push_back({f, snr});
    return plan;
}

// Needs at least one thread, or the records stay unmeasured. All workers share plugin and content
// by reference.
std::vector<ArqMeasured> run_arq(const Plugin &plugin, const std::vector<ArqPoint> &plan,
                                 std::size_t bytes, unsigned threads, uint64_t seed,
                                 bool with_one_way) {
    const auto content = content_of(bytes, seed);
    std::vector<ArqMeasured> out(plan.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The fetch and increment is atomic, so no index is handed out twice; a worker leaves once
        // it draws one past the plan.
        for (std::size_t i; (i = next++) < plan.size();) {
            ArqMeasured &m = out[i];
            m.point = plan[i];
            m.bytes = bytes;
            // Derived from the index, not the thread, so scheduling does not change a point's
            // channels. Seed 1 and index 2 give 1000003 + 15838 = 1015841, and the second session
            // there uses 1120570.
            const uint64_t s = seed * 1000003u + i * 7919u;
            if (with_one_way) best_one_way(plugin, content, m);
            for (unsigned k = 0; k < arq_sessions; ++k) arq(plugin, content, m, s + k * 104729u);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    // The workers refer to locals of this function, so all must have ended before it returns.
    for (auto &t : pool) t.join();
    return out;
}

void write_arq_csv(std::ostream &out, const std::vector<ArqMeasured> &all) {
    out << "channel,snr_db,bytes,arq_complete,arq_session_s,arq_file_s,arq_bps,bursts,"
           "repair_bursts,oneway_complete,oneway_s,oneway_bps,oneway_setting,ratio,sessions,"
           "completed,slowest_bps\n";
    // Values must follow the header's column order. The setting is quoted because its name
    // contains a comma, as in "fectype 0, 0 % repair".
    for (const auto &m : all)
        out << fading_name(m.point.fading) << ',' << m.point.snr_db << ',' << m.bytes << ','
            << m.arq_complete << ',' << m.arq_session_s << ',' << m.arq_file_s << ',' << m.arq_bps()
            << ',' << m.bursts << ',' << m.repair_bursts << ',' << m.oneway_complete() << ','
            << m.oneway_s << ',' << m.oneway_bps() << ",\"" << m.oneway_setting << "\","
            << m.ratio() << ',' << m.sessions << ',' << m.completed << ',' << m.slowest_bps << '\n';
}

std::string arq_table(const std::vector<ArqMeasured> &all) {
    std::ostringstream s;
    s << "| channel | S/N (dB) | ARQ net bit/s (mean of " << arq_sessions
      << ") | slowest session | ARQ session (s) | bursts (repair) | settings used | best one-way "
         "setting | its net bit/s | ARQ / best one-way |\n";
    s << "|---|---|---|---|---|---|---|---|---|---|\n";
    // One failed session is enough to replace the mean rate with a count such as "1 of 4 gave up".
    for (const auto &m : all) {
        s << "| " << (m.point.fading == Fading::none ? "awgn" : fading_name(m.point.fading))
          << " | " << fixed(m.point.snr_db, 0) << " | "
          << (m.arq_complete ? fixed(m.arq_bps(), 0)
                             : std::to_string(m.sessions - m.completed) + " of " +
                                   std::to_string(m.sessions) + " gave up")
          << " | " << fixed(m.slowest_bps, 0) << " | " << fixed(m.arq_session_s, 0) << " | "
          << m.bursts << " (" << m.repair_bursts << ") | " << m.settings() << " | "
          << (m.oneway_complete() ? m.oneway_setting
                                  : "none completes " + std::to_string(oneway_seeds) + " of " +
                                        std::to_string(oneway_seeds))
          << " | " << (m.oneway_complete() ? fixed(m.oneway_bps(), 0) : "-") << " | "
          << (m.oneway_complete() ? fixed(m.ratio(), 2) : "-") << " |\n";
    }
    return s.str();
}

}  // namespace chorus::bench
