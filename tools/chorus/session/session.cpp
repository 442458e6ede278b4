/*
 * Plans and modulates the sending of a file, and turns received audio back into files with a
 * report. For sending, plan_send() packs frames into bit streams that modulate() plays one after
 * another. For receiving, samples go into receiver_, which calls back on_frame() for frames and
 * on_event() for carrier changes; frames collect in reassembly_ until try_deliver() can hand a
 * whole file to the owner. Sets of keys record what was delivered, failed or is waiting for a
 * signature, so that a file is not handed on twice. Whoever feeds samples without run() has to
 * call finish() at the end, or files still waiting are not delivered.
 */
#include "session/session.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/logline.h"
#include "base/plural.h"
#include "base/printable.h"
#include "base/textformat.h"
#include "session/keyedtransmission.h"

#include "base/stop.h"
#include "modem/receivesettings.h"

namespace chorus {

namespace {

std::string signed_hz(double v) {
    if (std::fabs(v) < 0.05) v = 0;  // no "-0.0 Hz"
    return formatted("%+.1f Hz", v);
}

std::string position(double t) {
    return formatted("[%7.2f s] ", t);
}

// The name comes from a received manifest, so it is made a plain file name and its control
// characters are escaped before it reaches the operator's terminal. Before a manifest names the
// file, its id stands in.
std::string file_label(const reassembly::FileAssembly &r) {
    if (!r.name().empty()) return "'" + escape_controls(fileframes::safe_name(r.name())) + "'";
    return "file " + fileframes::hex(r.id());
}

}  // namespace

// Fills each transmission with as many frames as fit, in their given order, and puts the manifest
// at the head of each, so that a receiver that hears only one of them still learns what the frames
// belong to. With a budget of 10000 bits, 1000 for the manifest and 4000 per frame, two frames fit
// (9000) and a third (13000) opens the next transmission.
SendPlan plan_send(fileframes::Bytes manifest, std::vector<fileframes::Bytes> frames,
                   const ModemSettings &tx, double max_seconds) {
    SendPlan plan;
    const double symrate = tx.symbol_rate();
    const auto total_symbols = static_cast<long long>(std::floor(max_seconds * symrate));
    const long long data_symbols = total_symbols - tx.overhead_symbols();
    // The overhead alone may exceed the time allowed. The check keeps a negative count from
    // turning into a huge unsigned one; the budget is then 0 and the first frame raises the error
    // below.
    const std::size_t budget =
        data_symbols > 0 ? tx.stream_capacity(static_cast<uint64_t>(data_symbols)) : 0;
    // The cost of a transmission that carries the manifest alone; what the frames need is added to
    // it.
    const std::size_t fixed_bits = hdlc::transmission_bits(std::span(&manifest, 1));

    std::size_t next = 0;
    const std::size_t count = frames.size();
    while (next < count) {
        std::vector<fileframes::Bytes> batch{manifest};
        const std::size_t first = next;
        std::size_t used = 0;
        while (next < count) {
            const std::size_t bits = hdlc::Encoder::frame_bits(frames[next]);
            if (fixed_bits + used + bits > budget) break;
            used += bits;
            batch.push_back(frames[next++]);
        }
        // No frame went in, so next would stay where it is and the outer loop would never end. The
        // least time is rounded up to a tenth, 3.21 s to 3.3 s, so that the advice is not below
        // the need.
        if (next == first) {
            const std::size_t need_bits = fixed_bits + hdlc::Encoder::frame_bits(frames[next]);
            const double need =
                static_cast<double>(tx.overhead_symbols() + tx.data_symbols(need_bits)) / symrate;
            throw Error("a transmission of " + fixed(max_seconds, 1) +
                        " s cannot hold one frame at these settings; allow at least " +
                        fixed(std::ceil(need * 10) / 10, 1) + " s, or use a smaller --block");
        }
        plan.seconds += tx.planned_seconds(hdlc::transmission_bits(batch));
        plan.transmissions.push_back(hdlc::transmission_stream(batch));
        // Index of the first frame and their number: five frames at two per transmission give (0,
        // 2), (2, 2) and (4, 1).
        plan.frame_ranges.emplace_back(static_cast<uint32_t>(first),
                                       static_cast<uint32_t>(next - first));
    }
    // Moved only now, since the loop above copies from both.
    plan.manifest = std::move(manifest);
    plan.frames = std::move(frames);
    return plan;
}

uint64_t modulate(Transmitter &tx, const SendPlan &plan, AudioSink &sink, const Spacing &spacing,
                  const OnAir *air) {
    using std::chrono::milliseconds;
    const auto samples_in = [&sink](double seconds) {
        return static_cast<std::size_t>(std::lround(seconds * sink.rate()));
    };
    // keyed_transmission() takes a Ptt by reference even when it keys nothing, so a file or pipe
    // gets one opened with default options. It is held here to outlive the loop.
    const std::unique_ptr<Ptt> unkeyed = air ? nullptr : open_ptt(PttOptions{});
    Ptt &ptt = air ? air->ptt : *unkeyed;
    uint64_t total = air ? 0 : write_silence(sink, samples_in(spacing.lead_seconds));
    for (std::size_t i = 0; i < plan.transmissions.size(); ++i) {
        if (stop_requested()) throw Error("interrupted");
        // A gap on the air is time passed with the transmitter released and adds nothing to the
        // sample count; in a file it is silence and does.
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

std::string describe_reception(const ReceptionReport &r) {
    std::string s;
    // Without a lock the figures below have nothing to report, so the text ends here.
    if (r.timed_out) {
        s += "tune tones at " + fixed(r.found_at, 2) +
             " s but no preamble in time: nothing received";
        return s;
    }
    s += "reception " + fixed(r.locked_at, 2) + "-" + fixed(r.lost_at, 2) + " s: locked at " +
         signed_hz(r.lock_offset_hz) + ", carrier lost at " + signed_hz(r.lost_offset_hz) + "\n";
    s += "  frames: " + std::to_string(r.frames_good) + " good, " + std::to_string(r.frames_bad) +
         " bad" + (r.setting.empty() ? "" : ", sent with " + r.setting) + "\n";
    // The corrections on the frames' code words alone; from a plug-in that
    // does not tell them per code word, its own figures for the whole
    // reception.
    const bool data_only = r.data_words >= 0;
    const int words = data_only ? r.data_words : r.words;
    if (words > 0) {
        const int total = data_only ? r.data_fec_total : r.fec_total;
        // The rate counts 15 bits to a code word: 6 corrected bits in 40 words are 6 of 600, or
        // 1.00 %.
        s += "  FEC: " + std::to_string(total) + " corrected bits in " + std::to_string(words) +
             (data_only ? " code words of the frames (" : " code words (") +
             fixed(100.0 * total / (15.0 * words), 2) + " % of bits); per tone:";
        for (int v : data_only ? r.data_fec_per_tone : r.fec_per_tone) s += " " + std::to_string(v);
        s += "\n";
    }
    if (r.snr_3k.kind != Snr::Kind::no_power)
        s += "  S/N in 3000 Hz: " + r.snr_3k.text(1) + " dB\n";
    if (!r.snr.empty()) {
        // Sorts a copy, because the list printed below must stay in tone order. For an even number
        // of tones the median is the upper of the middle two: of 8, the fifth lowest.
        std::vector<Snr> sorted = r.snr;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Snr &a, const Snr &b) { return a.rank() < b.rank(); });
        s += "  S/N per tone (dB):";
        for (const Snr &v : r.snr) s += " " + v.text(0);
        s += "  (min " + sorted.front().text(0) + ", median " + sorted[sorted.size() / 2].text(0) +
             ")\n";
    }
    // Callers end the line themselves.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::string ReceiveSession::stamp(double t) const {
    if (!options_.wall_clock) return position(t);
    // The time of day is that of printing, while t is a position in the audio; the two need not
    // advance together.
    return utc_time(std::chrono::system_clock::now()) + " " + position(t);
}

// The handlers capture this object and use its other members. receiver_ is declared last in the
// class, so those members exist before it is built and outlive it; keep it last when adding
// fields.
ReceiveSession::ReceiveSession(const Plugin &plugin, const std::vector<ModemParams> &settings,
                               unsigned rate, ReceiveOptions options, std::FILE *report)
    : options_(std::move(options)),
      out_(report),
      receiver_(plugin, settings, rate,
                Receiver::Handlers{
                    [this](std::span<const uint8_t> p, double t) { on_frame(p, t); },
                    [this](Receiver::Event e, const ReceptionReport &r) { on_event(e, r); },
                    [this](int level, std::string_view line, double t) {
                        // Level 0 lines from a plug-in show at normal verbosity, other levels only
                        // at 2. The length is passed along because a string_view need not end in a
                        // zero byte.
                        if (options_.verbosity >= 2 || (level == 0 && options_.verbosity >= 1))
                            std::fprintf(out_, "%splug-in: %.*s\n", stamp(t).c_str(),
                                         static_cast<int>(line.size()), line.data());
                    }},
                fileframes::max_payload) {
    // Without a trust file signatures_ stays empty, and complete files are then delivered without
    // waiting for the reception to end.
    if (options_.trust) signatures_.emplace(*options_.trust);
}

void ReceiveSession::run(AudioSource &source) {
    std::vector<int16_t> buf(4096);
    for (;;) {
        // Looked at once per block of up to 4096 samples. A stop leaves the loop like the end of
        // the source does, so finish() still delivers what is complete.
        if (stop_requested()) {
            if (options_.verbosity >= 1)
                std::fprintf(out_, "%sstopped\n", stamp(receiver_.time()).c_str());
            break;
        }
        const std::size_t n = source.read(buf.data(), buf.size());
        if (n == 0) break;
        receiver_.feed(std::span<const int16_t>(buf.data(), n));
    }
    finish();
    if (source.overruns() > 0 && options_.verbosity >= 1)
        std::fprintf(out_, "%s%llu samples lost to capture overruns\n",
                     stamp(receiver_.time()).c_str(),
                     static_cast<unsigned long long>(source.overruns()));
}

void ReceiveSession::finish() {
    // The receiver goes first: frames it still hands out may complete a file that then joins the
    // waiting ones.
    receiver_.finish();
    deliver_awaiting();
}

void ReceiveSession::deliver_awaiting() {
    // The set is emptied before the loop because try_deliver() turns away a key that is still in
    // it. A key may also have lost its reception since, when reassembly dropped it, hence the
    // lookup.
    const auto keys = std::move(awaiting_);
    awaiting_.clear();
    for (const auto &key : keys)
        if (auto it = reassembly_.receptions().find(key); it != reassembly_.receptions().end())
            try_deliver(it->second, true);
}

// The order matters at the end of a carrier: waiting files are delivered first, so that
// reception_end finds only what is still incomplete or could not be kept. All this comes before
// the verbosity check, since a quiet session has to deliver too.
void ReceiveSession::on_event(Receiver::Event e, const ReceptionReport &r) {
    if (delivery_.event) delivery_.event(e, r);
    if (e == Receiver::Event::lost || e == Receiver::Event::timeout) {
        deliver_awaiting();
        receptions_.push_back(r);
        if (delivery_.reception_end) delivery_.reception_end();
    }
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
            // Given once per session, at the first reception that calls for it.
            if (const auto hint = mismatch_hint(r, options_.narrowed_by); hint && !hinted_) {
                std::fprintf(out_, "%shint: %s\n", stamp(r.lost_at).c_str(), hint->c_str());
                hinted_ = true;
            }
            break;
    }
}

void ReceiveSession::on_signature(std::span<const uint8_t> payload, double t) {
    // The signature is recorded whatever the verbosity; the parsing below serves only the report
    // line.
    if (signatures_) signatures_->add(payload);
    if (options_.verbosity < 2) return;
    const auto s = signing::parse_signature(payload);
    if (!s) {
        std::fprintf(out_, "%sframe of %zu bytes: a malformed signature frame, ignored\n",
                     stamp(t).c_str(), payload.size());
        return;
    }
    std::fprintf(out_, "%ssignature of file %s as %s (key %s)%s\n", stamp(t).c_str(),
                 fileframes::hex(fileframes::id_of(s->hash)).c_str(), s->call.c_str(),
                 signing::key_id_text(s->key).c_str(),
                 signatures_ ? "" : ", not checked (no trust file)");
}

std::optional<signing::Verdict> ReceiveSession::verdict(const fileframes::Hash &hash) const {
    if (!signatures_) return std::nullopt;
    return signatures_->judge(hash);
}

void ReceiveSession::on_frame(std::span<const uint8_t> payload, double t) {
    // Signature frames are sorted out first and never reach reassembly, which would take them for
    // frames of a file.
    if (signing::is_signature_frame(payload)) {
        on_signature(payload, t);
        return;
    }
    // Adding a frame can push other receptions out. Their keys leave carried_ as well, and a later
    // frame of the same file puts its key back.
    const auto r = reassembly_.add(payload);
    for (const auto &d : r.dropped) {
        carried_.erase({d.id, d.geo});
        if (options_.verbosity >= 1)
            std::fprintf(out_, "%s%s\n", stamp(t).c_str(), reassembly::dropped_line(d).c_str());
    }
    if (!r.reception) {
        const auto refusal = r.parsed.refusal;
        // A sender with another format version gets the same refusal for frame after frame, so at
        // normal verbosity it is told once per session. Other refusals show only at verbosity 2.
        const bool tell_once = refusal == fileframes::Refusal::old_format ||
                               refusal == fileframes::Refusal::newer_format;
        if (options_.verbosity >= 2 ||
            (options_.verbosity >= 1 && tell_once && !told_.contains(refusal)))
            std::fprintf(out_, "%sframe of %zu bytes: %s, ignored\n", stamp(t).c_str(),
                         payload.size(), fileframes::explain(refusal, r.parsed.version).c_str());
        told_.insert(refusal);
        return;
    }
    auto &rec = *r.reception;
    const reassembly::Key key{rec.id(), rec.geometry()};
    carried_.insert(key);
    if (delivered_.contains(key)) {
        // A file sent again after its delivery starts a new reception here. Left in place, it
        // would be listed as incomplete. The reference rec is dead after this line.
        reassembly_.erase(key);  // a frame of a file written already
        return;
    }
    using Added = reassembly::FileAssembly::Added;
    if (options_.verbosity >= 2) {
        if (r.manifest)
            std::fprintf(out_, "%smanifest of %s, %u bytes%s\n", stamp(t).c_str(),
                         file_label(rec).c_str(), rec.geometry().length,
                         r.added == Added::fresh ? "" : " (held already)");
        else
            std::fprintf(
                out_, "%sframe %u/%u of %s (%u held, %u more needed)%s\n", stamp(t).c_str(),
                unsigned{r.parsed.frame->group}, unsigned{r.parsed.frame->row},
                file_label(rec).c_str(), rec.received(), rec.needed(),
                r.added == Added::alternative ? ": CONFLICTS with the one held, kept beside it"
                : r.added == Added::refused   ? ": conflicting, too many versions, dropped"
                                              : "");
    }
    // Only a frame that adds something can complete the file; one held already or refused leaves
    // the possible combinations as they were.
    if (r.added == Added::fresh || r.added == Added::alternative) try_deliver(rec);
}

// Delivers the file once if it is complete. With waited false, a file that has no trusted
// signature yet is put aside until its reception ends; with waited true it is handed on whatever
// the verdict, which then only joins the report. The reception r is erased on success, so callers
// must not use it afterwards.
void ReceiveSession::try_deliver(reassembly::FileAssembly &r, bool waited) {
    const reassembly::Key key{r.id(), r.geometry()};
    if (delivered_.contains(key) || failed_.contains(key) || !r.enough()) return;
    // While a file waits for its signature, further frames do not start the search for a matching
    // combination again.
    if (awaiting_.contains(key)) return;
    const auto file = r.complete();
    // Enough frames are not yet a file: a manifest must be there and some combination of the
    // frames must match its hash.
    if (!file) return;
    if (!waited && signatures_ && !signatures_->judge(file->manifest.hash).trusted()) {
        awaiting_.insert(key);
        return;
    }
    // Built before the handler runs and kept for summarise(), because the reception it describes
    // is gone by then. The hash is cut to its first 16 hex digits.
    std::string line = "'" + escape_controls(fileframes::safe_name(file->manifest.name)) +
                       "': " + counted(file->content.size(), "byte") + " from " +
                       counted(r.received(), "frame") + ", BLAKE2b " +
                       fileframes::hex(file->manifest.hash).substr(0, 16) + "... ok";
    if (r.conflicts() > 0)
        line += " (" + counted(r.conflicts(), "conflicting frame") + " left out)";
    if (const auto v = verdict(file->manifest.hash)) line += "; " + v->describe();
    if (options_.verbosity >= 1)
        std::fprintf(out_, "%scomplete: %s\n", stamp(receiver_.time()).c_str(), line.c_str());
    // Without a handler the file counts as kept. After a failed write the frames stay in
    // reassembly_, so pending() still lists them, but this session does not try again.
    const bool kept = !delivery_.file || delivery_.file(r, *file);
    if (!kept) {
        failed_.insert(key);
        return;
    }
    delivered_.insert(key);
    delivered_lines_.push_back(line);
    // Last, because it destroys r; the key was copied at the top for this reason.
    reassembly_.erase(key);
}

// Set the delivery handlers before calling this: a file that is complete here is delivered at
// once, and without a handler it would count as delivered and its frames would be erased. The keys
// do not enter carried_, so unfinished() leaves these receptions out until a frame for them is
// heard.
void ReceiveSession::seed(std::vector<reassembly::FileAssembly> earlier) {
    auto merged = reassembly_.merge(std::move(earlier));
    if (options_.verbosity >= 1)
        for (const auto &d : merged.dropped)
            std::fprintf(out_, "%s\n", reassembly::dropped_line(d).c_str());
    // Complete before any audio: no signature can come for them now.
    for (auto *r : merged.held) try_deliver(*r, true);
}

std::vector<const reassembly::FileAssembly *> ReceiveSession::pending() const {
    return reassembly_.pending();
}

std::vector<const reassembly::FileAssembly *> ReceiveSession::unfinished() const {
    std::vector<const reassembly::FileAssembly *> out;
    for (const auto *r : pending())
        if (carried_.contains({r->id(), r->geometry()}) && !r->manifests().empty())
            out.push_back(r);
    return out;
}

void ReceiveSession::summarise() const {
    if (const auto e = receiver_.clock_estimate(); e && options_.verbosity >= 1) {
        // The sign is turned round for the report: an estimate of -20 ppm prints as the sender's
        // clock being +20 ppm against ours.
        if (receiver_.measured_ppm())
            std::fprintf(out_, "sender's clock: %+.0f ppm against ours, +-%.0f (%s)\n", -e->ppm,
                         e->uncertainty,
                         receiver_.corrected_ppm() != 0 ? "taken out" : "too small to matter");
        else
            std::fprintf(out_,
                         "sender's clock: not yet known (%+.0f ppm against ours so far, +-%.0f)\n",
                         -e->ppm, e->uncertainty);
    }
    const auto &all = reassembly_.receptions();
    // Delivered files have left reassembly_, so both lists must be empty before nothing can be
    // said to have arrived.
    if (all.empty() && delivered_lines_.empty()) {
        std::fprintf(out_, "no file received (%s, %s, %llu bad)\n",
                     counted(receptions_.size(), "reception").c_str(),
                     counted(frame_counts().good, "good frame").c_str(),
                     static_cast<unsigned long long>(frame_counts().bad));
        return;
    }
    for (const auto &line : delivered_lines_) std::fprintf(out_, "%s\n", line.c_str());
    for (const auto &[key, r] : all) {
        std::fprintf(out_, "%s (id %s): %u bytes, %u frames held", file_label(r).c_str(),
                     fileframes::hex(r.id()).c_str(), r.geometry().length, r.received());
        if (r.conflicts() > 0)
            std::fprintf(out_, ", %llu CONFLICTING",
                         static_cast<unsigned long long>(r.conflicts()));
        // The order of the cases counts. A file that could not be written also has enough frames
        // and must be caught first, and a search cut short must come before the claim that no
        // combination matches. Only a reception short of frames gets the command that asks the
        // sender for the rest.
        if (failed_.contains(key))
            std::fprintf(out_, "; complete but not written\n");
        else if (r.enough() && r.manifests().empty())
            std::fprintf(out_,
                         "; enough frames but no manifest yet (it opens every transmission)\n");
        else if (r.enough() && r.search_cut())
            std::fprintf(out_,
                         "; too many conflicting frames to try every combination, and none "
                         "tried matches a manifest's hash\n");
        else if (r.enough())
            std::fprintf(out_, "; no combination of the frames matches a manifest's hash\n");
        else
            std::fprintf(out_, "; %u more frame%s needed: chorus send FILE --only '%s'\n",
                         r.needed(), r.needed() == 1 ? "" : "s",
                         fileframes::format_request(r.request()).c_str());
    }
}

}  // namespace chorus
