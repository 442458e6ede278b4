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
#include "session/session.h"

namespace chorus::bench {

namespace {

constexpr unsigned rate = 8000;
// One-way transmissions as `chorus send` makes them by default.
constexpr double txlen = 10;
constexpr double gap = 0.5;
// An ARQ session that has not finished by then counts as failed.
constexpr double session_limit = 3600;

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

void one_way(const Plugin &plugin, const std::vector<uint8_t> &content, ArqMeasured &m,
             uint64_t seed) {
    const ModemParams params;  // the defaults: Reed-Muller, depth 8
    const auto file = fileframes::make_frames(content, "file.bin");
    const SendPlan plan =
        plan_send(file.manifest_frame, file.frames(), ModemSettings::transmitter(params), txlen);
    Transmitter tx(plugin, params, rate);
    std::vector<int16_t> audio(rate / 2, 0);
    for (const auto &t : plan.transmissions) {
        tx.transmit(t, [&audio](std::span<const int16_t> hop) {
            audio.insert(audio.end(), hop.begin(), hop.end());
        });
        audio.insert(audio.end(), static_cast<std::size_t>(gap * rate), 0);
    }
    m.oneway_s = static_cast<double>(audio.size()) / rate;
    audio.insert(audio.end(), 2 * rate, 0);  // the receiver's carrier ends

    ChannelOptions cp;
    cp.rate = rate;
    cp.snr_db = m.point.snr_db;
    cp.fading = m.point.fading;
    cp.seed = seed;
    cp.signal_power = power_of(audio);
    Channel channel(cp);
    std::vector<int16_t> heard;
    channel.process(std::span<const int16_t>(audio), heard);
    channel.finish(heard);

    std::unique_ptr<std::FILE, int (*)(std::FILE *)> quiet(std::fopen("/dev/null", "w"),
                                                           &std::fclose);
    ReceiveSession rx(plugin, params, rate, ReceiveOptions{.verbosity = 0, .narrowed_by = {}},
                      quiet.get());
    rx.set_delivery({.file =
                         [&](const reassembly::FileAssembly &, const reassembly::Delivered &d) {
                             m.oneway_complete = d.content == content;
                             return true;
                         },
                     .reception_end = nullptr});
    rx.feed(heard);
    rx.finish();
}

void arq(const Plugin &plugin, const std::vector<uint8_t> &content, ArqMeasured &m, uint64_t seed) {
    arq::CallerOptions cc;
    cc.call = "N0CALL";
    cc.to = "W1AW";
    arq::Caller caller(cc, {{"file.bin", content}});
    arq::ListenerOptions lc;
    lc.call = "W1AW";
    bool stored = false;
    arq::Listener listener(
        lc, {.store = [&](const reassembly::FileAssembly &,
                          const reassembly::Delivered &d) -> std::optional<std::string> {
                 stored = d.content == content;
                 return stored ? std::optional(d.manifest.name) : std::nullopt;
             },
             .keep = nullptr});
    arq::SimulatedAirOptions air;
    air.rate = rate;
    air.limit = session_limit;
    air.channel.snr_db = m.point.snr_db;
    air.channel.fading = m.point.fading;
    air.channel.seed = seed;
    caller.start(0);
    const auto r = arq::simulate(plugin, caller, listener, air, [&] {
        return caller.finished() && (listener.sessions_ended() > 0 || !caller.succeeded());
    });
    m.arq_session_s = r.seconds;
    m.arq_complete = stored && caller.succeeded();
    if (!caller.reports().empty()) {
        const auto &f = caller.reports().front();
        m.arq_file_s = f.seconds;
        m.bursts = f.bursts;
        m.repair_bursts = f.repair_bursts;
        for (const auto &[name, n] : f.rungs)
            m.settings += (m.settings.empty() ? "" : ", ") + name + " x" + std::to_string(n);
    }
}

}  // namespace

std::vector<ArqPoint> arq_plan() {
    std::vector<ArqPoint> plan;
    for (double snr : {0.0, 3.0, 6.0, 10.0, 15.0, 20.0}) plan.push_back({Fading::none, snr});
    for (double snr : {6.0, 10.0, 15.0, 20.0, 25.0, 30.0}) plan.push_back({Fading::moderate, snr});
    for (double snr : {10.0, 15.0, 20.0, 25.0, 30.0}) plan.push_back({Fading::poor, snr});
    return plan;
}

std::vector<ArqMeasured> run_arq(const Plugin &plugin, const std::vector<ArqPoint> &plan,
                                 std::size_t bytes, unsigned threads, uint64_t seed) {
    const auto content = content_of(bytes, seed);
    std::vector<ArqMeasured> out(plan.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < plan.size();) {
            ArqMeasured &m = out[i];
            m.point = plan[i];
            m.bytes = bytes;
            const uint64_t s = seed * 1000003u + i * 7919u;
            one_way(plugin, content, m, s);
            arq(plugin, content, m, s);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto &t : pool) t.join();
    return out;
}

void write_arq_csv(std::ostream &out, const std::vector<ArqMeasured> &all) {
    out << "channel,snr_db,bytes,arq_complete,arq_session_s,arq_file_s,arq_bps,bursts,"
           "repair_bursts,oneway_complete,oneway_s,oneway_bps\n";
    for (const auto &m : all)
        out << fading_name(m.point.fading) << ',' << m.point.snr_db << ',' << m.bytes << ','
            << m.arq_complete << ',' << m.arq_session_s << ',' << m.arq_file_s << ',' << m.arq_bps()
            << ',' << m.bursts << ',' << m.repair_bursts << ',' << m.oneway_complete << ','
            << m.oneway_s << ',' << m.oneway_bps() << '\n';
}

std::string arq_table(const std::vector<ArqMeasured> &all) {
    std::ostringstream s;
    s << "| channel | S/N (dB) | ARQ net bit/s | ARQ session (s) | bursts (repair) | settings "
         "used | one way, fixed setting: net bit/s |\n";
    s << "|---|---|---|---|---|---|---|\n";
    for (const auto &m : all) {
        s << "| " << (m.point.fading == Fading::none ? "awgn" : fading_name(m.point.fading))
          << " | " << fixed(m.point.snr_db, 0) << " | "
          << (m.arq_complete ? fixed(m.arq_bps(), 0) : "0 (gave up)") << " | "
          << fixed(m.arq_session_s, 0) << " | " << m.bursts << " (" << m.repair_bursts << ") | "
          << m.settings << " | "
          << (m.oneway_complete ? fixed(m.oneway_bps(), 0) : "0 (incomplete)") << " |\n";
    }
    return s.str();
}

}  // namespace chorus::bench
