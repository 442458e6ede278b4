/*
 * Packs file frames into transmissions of bounded length, modulates them to a recording or on the
 * air, and runs the receiving side with its report. Sending goes from plan_send to modulate, which
 * hands each planned byte string to keyed_transmission. Receiving is driven by
 * ReceiveSession::run: it feeds audio to the receiver, whose handlers call back into on_frame and
 * on_event. Those fill the assembler and the list of receptions, which summarise reads once the
 * run is over.
 */
#include "session.h"

#include <algorithm>
#include <cmath>

#include "error.h"
#include "onair.h"
#include "stop.h"

namespace chorus {

namespace {

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// One decimal with an explicit sign. Anything under 0.05 in size would print as zero anyway, so
// -0.04 comes out as "+0.0 Hz".
std::string signed_hz(double v) {
    if (std::fabs(v) < 0.05) v = 0;  // no "-0.0 Hz"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.1f Hz", v);
    return buf;
}

std::string stamp(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%7.2f s] ", t);
    return buf;
}

// The name arrives in a frame of its own, so a file may have to be labelled before its name is
// known; until then its id stands in as eight hex digits.
std::string file_label(const fileframes::Assembler::File &f) {
    if (!f.name.empty()) return "'" + fileframes::safe_name(f.name) + "'";
    char buf[32];
    std::snprintf(buf, sizeof buf, "file %08x", f.info.id);
    return buf;
}

}  // namespace

// Fills each transmission greedily, in order, with as many data frames as fit in max_seconds.
// Every transmission repeats the name frame, so each one can be tied to its file without the
// others. With no data frames the plan holds no transmissions.
SendPlan plan_send(fileframes::Outgoing frames, const ModemSettings &tx, double max_seconds) {
    SendPlan plan;
    const double symrate = tx.symbol_rate();
    const auto total_symbols = static_cast<long long>(std::floor(max_seconds * symrate));
    const long long data_symbols = total_symbols - tx.overhead_symbols();
    // Signed, because the overhead alone may exceed the limit; the budget is then 0 and the first
    // frame raises the error below. For example, 10 s at 50 symbols per second is 500 symbols;
    // less an overhead of 100, at 30 bits each, that leaves 12000 bits.
    const std::size_t budget =
        data_symbols > 0 ? static_cast<std::size_t>(data_symbols) * tx.bits_per_symbol() : 0;
    // The cost each transmission pays before its first data frame: the flags at both ends, 8 bits
    // each, and the name frame.
    const std::size_t fixed_bits =
        8 * (lead_flags + tail_flags) + hdlc::Encoder::frame_bits(frames.name_frame);

    std::size_t next = 0;
    const std::size_t count = frames.data_frames.size();
    while (next < count) {
        hdlc::Encoder enc;
        enc.flags(lead_flags);
        enc.frame(frames.name_frame);
        const std::size_t first = next;
        std::size_t used = 0;
        while (next < count) {
            const std::size_t bits = hdlc::Encoder::frame_bits(frames.data_frames[next]);
            if (fixed_bits + used + bits > budget) break;
            used += bits;
            enc.frame(frames.data_frames[next++]);
        }
        // Not even one frame fitted. Without the throw, next would never advance and the outer
        // loop would not end. The needed time is rounded up to a tenth, so 3.21 s is reported as
        // 3.3 s and not as 3.2, which would fail again.
        if (next == first) {
            const std::size_t need_bits =
                fixed_bits + hdlc::Encoder::frame_bits(frames.data_frames[next]);
            const double need = (static_cast<double>(tx.overhead_symbols()) +
                                 std::ceil(static_cast<double>(need_bits) / tx.bits_per_symbol())) /
                                symrate;
            throw Error("a transmission of " + fixed(max_seconds, 1) +
                        " s cannot hold one frame at these settings; allow at least " +
                        fixed(std::ceil(need * 10) / 10, 1) + " s, or use a smaller --block");
        }
        enc.flags(tail_flags);
        const std::size_t bits = enc.bits();
        // Uses the encoder's own bit count, with a partly filled last symbol counted as a whole
        // one. The count has to be read before take() hands the bytes over.
        plan.seconds += (tx.overhead_symbols() - 1 +
                         std::ceil(static_cast<double>(bits) / tx.bits_per_symbol())) /
                        symrate;
        plan.transmissions.push_back(enc.take());
        // First frame and number of frames, at the same index as the transmission that carries
        // them.
        plan.frame_ranges.emplace_back(static_cast<uint32_t>(first),
                                       static_cast<uint32_t>(next - first));
    }
    // Moved only now, since the loop above still reads the frames.
    plan.frames = std::move(frames);
    return plan;
}

// A null air means a recording: lead and gaps are written as silence and count towards the
// returned samples. On the air the gaps are slept through, so the total covers only what the
// transmissions wrote.
uint64_t modulate(Transmitter &tx, const SendPlan &plan, AudioSink &sink, const Spacing &spacing,
                  const OnAir *air) {
    using std::chrono::milliseconds;
    const auto samples_in = [&sink](double seconds) {
        return static_cast<std::size_t>(std::lround(seconds * sink.rate()));
    };
    // keyed_transmission takes a Ptt in either case, so a recording gets one from a default
    // configuration. unkeyed owns it and has to outlive the loop that uses the reference.
    const std::unique_ptr<Ptt> unkeyed = air ? nullptr : open_ptt(PttConfig{});
    Ptt &ptt = air ? air->ptt : *unkeyed;
    uint64_t total = air ? 0 : write_silence(sink, samples_in(spacing.lead_seconds));
    for (std::size_t i = 0; i < plan.transmissions.size(); ++i) {
        if (stop_requested()) throw Error("interrupted");
        if (i > 0 && air)
            sleep_unless_stopped(std::chrono::duration_cast<milliseconds>(
                std::chrono::duration<double>(spacing.gap_seconds)));
        else if (i > 0)
            total += write_silence(sink, samples_in(spacing.gap_seconds));
        total += keyed_transmission(tx, plan.transmissions[i], sink, ptt,
                                    air ? air->txdelay : milliseconds(0),
                                    air ? air->txtail : milliseconds(0), air != nullptr);
    }
    // Ctrl-C during the last transmission cuts it short too.
    if (stop_requested()) throw Error("interrupted");
    return total;
}

// The text has no newline at its end, on either path, because callers add their own.
std::string describe_reception(const LinkReport &r) {
    std::string s;
    if (r.timed_out) {
        s += "tune tones at " + fixed(r.found_at, 2) +
             " s but no preamble in time: nothing received";
        return s;
    }
    s += "reception " + fixed(r.locked_at, 2) + "-" + fixed(r.lost_at, 2) + " s: locked at " +
         signed_hz(r.lock_offset_hz) + ", carrier lost at " + signed_hz(r.lost_offset_hz) + "\n";
    s += "  frames: " + std::to_string(r.frames_good) + " good, " + std::to_string(r.frames_bad) +
         " bad\n";
    // Guards the division too. A code word counts as 15 bits: 30 corrections in 100 words are 30
    // of 1500 bits, or 2.00 %.
    if (r.words > 0) {
        s += "  FEC: " + std::to_string(r.fec_total) + " corrected bits in " +
             std::to_string(r.words) + " code words (" +
             fixed(100.0 * r.fec_total / (15.0 * r.words), 2) + " % of bits); per tone:";
        for (int v : r.fec_per_tone) s += " " + std::to_string(v);
        s += "\n";
    }
    if (!r.snr.empty()) {
        // A sorted copy, so that the list itself still prints in tone order. The median is the
        // element at size / 2: the eighth of 15, or the upper of the middle two for an even count.
        std::vector<Snr> sorted = r.snr;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Snr &a, const Snr &b) { return a.rank() < b.rank(); });
        s += "  S/N per tone (dB):";
        for (const Snr &v : r.snr) s += " " + v.text(0);
        s += "  (min " + sorted.front().text(0) + ", median " + sorted[sorted.size() / 2].text(0) +
             ")\n";
    }
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The handlers capture this, so the session must stay at the same address for as long as the
// receiver may call them. Plug-in lines of level 0 show from verbosity 1, the rest from 2.
ReceiveSession::ReceiveSession(const Plugin &plugin, const ModemParams &params, unsigned rate,
                               ReceiveOptions options, std::FILE *report)
    : options_(options),
      out_(report),
      receiver_(plugin, params, rate,
                Receiver::Handlers{
                    [this](std::span<const uint8_t> p, double t) { on_frame(p, t); },
                    [this](Receiver::Event e, const LinkReport &r) { on_event(e, r); },
                    [this](int level, std::string_view line, double t) {
                        if (options_.verbosity >= 2 || (level == 0 && options_.verbosity >= 1))
                            std::fprintf(out_, "%splug-in: %.*s\n", stamp(t).c_str(),
                                         static_cast<int>(line.size()), line.data());
                    }},
                fileframes::max_payload) {}

// Ends on a stop request or when a read gives 0 samples; both ways lead through finish(). The stop
// is looked at between reads, so a blocking read delays it.
void ReceiveSession::run(AudioSource &source) {
    std::vector<int16_t> buf(4096);
    for (;;) {
        if (stop_requested()) {
            if (options_.verbosity >= 1)
                std::fprintf(out_, "%sstopped\n", stamp(receiver_.time()).c_str());
            break;
        }
        const std::size_t n = source.read(buf.data(), buf.size());
        if (n == 0) break;
        receiver_.feed(std::span<const int16_t>(buf.data(), n));
    }
    receiver_.finish();
    if (source.overruns() > 0 && options_.verbosity >= 1)
        std::fprintf(out_, "%s%llu samples lost to capture overruns\n",
                     stamp(receiver_.time()).c_str(),
                     static_cast<unsigned long long>(source.overruns()));
}

void ReceiveSession::on_event(Receiver::Event e, const LinkReport &r) {
    // Recorded ahead of the verbosity check, because summarise counts the receptions even in a
    // quiet run.
    if (e == Receiver::Event::lost || e == Receiver::Event::timeout) receptions_.push_back(r);
    if (options_.verbosity < 1) return;
    switch (e) {
        case Receiver::Event::found: {
            std::string tones;
            // There may be fewer S/N values than offsets; a tone without one shows its offset
            // alone.
            for (std::size_t i = 0; i < r.tune_offset_hz.size(); ++i)
                tones += (i ? ", " : "") + signed_hz(r.tune_offset_hz[i]) +
                         (i < r.tune_snr.size() ? "/" + r.tune_snr[i].text(1) + " dB" : "");
            std::fprintf(out_, "%scarrier: tune tones found (%s)\n", stamp(r.found_at).c_str(),
                         tones.c_str());
            break;
        }
        case Receiver::Event::locked:
            std::fprintf(out_, "%slocked on the preamble, frequency offset %s\n",
                         stamp(r.locked_at).c_str(), signed_hz(r.lock_offset_hz).c_str());
            break;
        case Receiver::Event::timeout:
            std::fprintf(out_, "%scarrier lost: %s\n", stamp(r.lost_at).c_str(),
                         describe_reception(r).c_str());
            break;
        case Receiver::Event::lost:
            std::fprintf(out_, "%scarrier lost: %s\n", stamp(r.lost_at).c_str(),
                         describe_reception(r).c_str());
            break;
    }
}

void ReceiveSession::on_frame(std::span<const uint8_t> payload, double t) {
    // The payload goes to the assembler at every verbosity; only the reporting below depends on
    // it. A null result marks a payload that belongs to no file.
    const auto *file = assembler_.add(payload);
    if (options_.verbosity < 2) return;
    if (!file) {
        std::fprintf(out_, "%sframe of %zu bytes: not a file frame, ignored\n", stamp(t).c_str(),
                     payload.size());
        return;
    }
    // Parsed again just for the type and sequence number, which the assembler's file does not
    // tell. Whatever it accepted that is not a data frame is reported as a name frame.
    const auto parsed = fileframes::parse(payload);
    if (parsed && parsed->type == fileframes::type_data)
        std::fprintf(out_, "%sframe %u of %u of %s (%u received)\n", stamp(t).c_str(),
                     unsigned{parsed->seq}, file->info.frames(), file_label(*file).c_str(),
                     file->received());
    else
        std::fprintf(out_, "%sname frame of %s, %u bytes\n", stamp(t).c_str(),
                     file_label(*file).c_str(), file->info.length);
}

// Prints whatever the verbosity.
void ReceiveSession::summarise() const {
    if (assembler_.files().empty()) {
        std::fprintf(out_, "no file received (%zu reception%s, %llu good frames, %llu bad)\n",
                     receptions_.size(), receptions_.size() == 1 ? "" : "s",
                     static_cast<unsigned long long>(frame_counts().good),
                     static_cast<unsigned long long>(frame_counts().bad));
        return;
    }
    for (const auto &[id, f] : assembler_.files()) {
        std::fprintf(out_, "%s: %u bytes, %u of %u frames", file_label(f).c_str(), f.info.length,
                     f.received(), f.info.frames());
        // The order matters: a file can have all its frames and still fail its check, so
        // complete() is asked only after verified() has said no.
        if (f.verified())
            std::fprintf(out_, ", CRC-32 %08x ok\n", id);
        else if (f.complete())
            std::fprintf(out_, ", CRC-32 check FAILED: damaged\n");
        else
            std::fprintf(out_, "; missing frame%s %s\n", f.missing().size() == 1 ? "" : "s",
                         fileframes::ranges(f.missing()).c_str());
    }
}

}  // namespace chorus
