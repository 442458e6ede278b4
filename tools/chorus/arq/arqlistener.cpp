#include "arq/arqlistener.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/printable.h"
#include "base/textformat.h"
#include "delivery/signature.h"

namespace chorus::arq {

namespace {

// A burst longer than this is not one the caller could send: its header
// is refused rather than holding the listener's answer back.
constexpr uint32_t max_burst_ms = 120000;
// Quiet after the last frame of a burst whose header was lost before the
// listener takes it as over.
constexpr double quiet_after_frames = 1.5;
// Files of one session that status() lists: the latest.
constexpr std::size_t max_session_files = 64;

std::string heard_text(const Heard &h) {
    return h.snr_3k_db ? " (S/N " + fixed(*h.snr_3k_db, 1) + " dB)" : "";
}

}  // namespace

// Both times start at now. For a header that arrived, the caller then moves the end to where the
// announced air time puts it.
Listener::ActiveBurst Listener::make_burst(const Burst &header, bool announced, unsigned good,
                                           double now) {
    ActiveBurst b;
    b.header = header;
    b.announced = announced;
    b.good = good;
    b.end = now;
    b.last_frame = now;
    return b;
}

Listener::Listener(ListenerOptions config, ListenerHandlers hooks, LinkLog log)
    : c_(std::move(config)), handlers_(std::move(hooks)), log_(std::move(log)), gate_(c_.keys) {
    // Frame addresses are compared with this call as plain strings, so the normalized form has to
    // replace the configured one before the first frame comes in.
    const auto me = normal_call(c_.call);
    if (!me) throw std::invalid_argument("not a call sign: '" + c_.call + "'");
    c_.call = *me;
}

void Listener::say(const std::string &line) const {
    if (log_) log_(line);
}

void Listener::seed(std::vector<reassembly::FileAssembly> earlier) {
    auto merged = reassembly_.merge(std::move(earlier));
    for (const auto &d : merged.dropped) say(reassembly::dropped_line(d));
    for (auto *r : merged.held) try_store(*r);
}

std::vector<const reassembly::FileAssembly *> Listener::pending() const {
    return reassembly_.pending();
}

void Listener::keep() const {
    if (handlers_.keep) handlers_.keep(pending());
}

// A moved-from optional still holds a value, so without the reset the same reply would be offered
// again. Clearing accept_waiting_ stops a later reception report from rewriting an accept that is
// already handed out.
std::optional<Transmission> Listener::next_transmission() {
    auto t = std::move(queued_);
    queued_.reset();
    if (t) sending_ = true;
    accept_waiting_ = false;
    return t;
}

void Listener::on_sent(double now) {
    (void)now;
    sending_ = false;
    // The session outlives the disconnect until the bye has left the air, because the bye is
    // addressed and sealed while the peer and session are still set.
    if (end_after_send_) {
        end_after_send_ = false;
        end_session(closed_peer_ + " disconnected");
    }
}

// Needs an open session: the peer and session number come from the members, so it must be called
// before end_session clears the peer.
Frame Listener::reply(Kind k) const {
    return make_frame(k, session_, c_.call, peer_);
}

// Replies in a session go at the setting the other station's last
// transmission showed it can take, after a turnaround (answers are made
// only once it has passed). The accept and every reply outside a session
// go at the most robust setting: on live sound-card paths a fast accept
// went unheard in two sessions of seven, and each cost the caller a call
// again, five times what the fast accept saves. So does an answer the
// caller asked for again: the fast one went unheard (on moderate fading at
// 3 dB five times in a row, and the caller gave the session up).
void Listener::queue(const Frame &f, bool asked_again) {
    const uint8_t rung = !in_session() || f.kind == Kind::accept || asked_again
                             ? control_rung
                             : control_rung_for(peer_snr_, chooser_.fading());
    queued_ = Transmission{rung, {gate_.seal(f)}};
}

// Acts on the gate's verdict and returns true only when the frame should go on to take_link.
bool Listener::through_gate(const Frame &f, std::span<const uint8_t> payload) {
    const auto d = gate_.admit(f, payload, peer_);
    switch (d.action) {
        case ListenerGate::Action::pass:
            return true;
        case ListenerGate::Action::refuse:
            ++refused_.unauthenticated;
            say("refused " + d.why);
            return false;
        case ListenerGate::Action::answer: {
            say(d.why + "; the session opens with its first authenticated frame");
            Frame a = make_frame(Kind::accept, f.session, c_.call, f.from);
            a.rung = start_rung();
            // Fills the slot directly, since queue() would seal the accept as a session frame and
            // no session is open yet. The gate makes this answer itself.
            queued_ = Transmission{control_rung, {gate_.answer(a)}};
            return false;
        }
        case ListenerGate::Action::open:
            // The session must exist before the frame goes on, or take_link would treat its sender
            // as a stranger.
            start_session(f.from, f.session, "authenticated session with " + f.from + " opened");
            return true;
    }
    return false;
}

void Listener::on_frame(std::span<const uint8_t> payload, double now, double carrier_since) {
    if (signing::is_signature_frame(payload)) {
        if (handlers_.signature) handlers_.signature(payload);
        return;
    }
    if (!is_link_frame(payload)) {
        take_file_frame(payload, now);
        return;
    }
    const auto f = take_link_frame(payload, c_.call, refused_, log_);
    if (!f) return;
    // Frames addressed to another station skip the gate; take_link then counts them as not for us
    // instead of as unauthenticated.
    if (f->to == c_.call && !through_gate(*f, payload)) return;
    take_link(*f, now, carrier_since);
}

bool Listener::refuse_stranger(const Frame &f) {
    // The address, the sender and the session number must all match. A frame from the right peer
    // with an old session number is refused as well.
    if (in_session() && f.to == c_.call && f.from == peer_ && f.session == session_) return false;
    ++refused_.not_for_us;
    say("refused a " + std::string(kind_name(f.kind)) + " from " + f.from + " to " + f.to +
        (in_session() ? ": not of the session with " + peer_ : ": no session"));
    return true;
}

bool Listener::answer_outside_session(const Frame &f) {
    if (in_session() || f.to != c_.call) return false;
    // Only the session that ended last through a disconnect is remembered. A disconnect for
    // another one falls through to refuse_stranger.
    if (f.kind == Kind::disconnect && f.from == closed_peer_ && f.session == closed_session_) {
        // Our confirmation was lost: confirm again.
        queue(make_frame(Kind::bye, f.session, c_.call, f.from));
        return true;
    }
    if (f.kind == Kind::poll || f.kind == Kind::burst) {
        // A caller whose session this station lost (it was restarted, or
        // ended the session): it calls again and carries on from what was
        // kept.
        say(f.from + " asked about session " + std::to_string(f.session) +
            ", which this station does not have: told to call again");
        queue(make_frame(Kind::call_again, f.session, c_.call, f.from));
        return true;
    }
    return false;
}

void Listener::take_link(const Frame &f, double now, double carrier_since) {
    if (f.kind == Kind::connect) {
        if (f.to != c_.call) {
            ++refused_.not_for_us;
            return;
        }
        if (in_session() && f.from != peer_) {
            ++refused_.not_for_us;
            say("refused a call from " + f.from + ": in a session with " + peer_);
            return;
        }
        begin_session(f, now);
        return;
    }
    if (answer_outside_session(f) || refuse_stranger(f)) return;
    last_heard_ = now;
    switch (f.kind) {
        case Kind::burst: {
            const Burst &b = f.burst;
            const uint16_t answered = last_answer_ ? last_answer_->answer.burst : 0;
            // A later transmission of the burst answered last: the answer
            // went out while the caller was still sending (a fade hid its
            // header and carrier), so the caller did not hear it. The burst
            // goes on, and is answered again at its end.
            const bool answered_early = last_answer_ && b.number == answered &&
                                        b.file == last_answer_->answer.file &&
                                        (!burst_ || !burst_->announced);
            if (!valid_rung(b.rung) || b.air_ms > max_burst_ms ||
                (b.number != answered + 1 && !answered_early)) {
                ++refused_.out_of_range;
                say("refused a burst header with numbers that do not fit (burst " +
                    std::to_string(b.number) + ", setting " + std::to_string(b.rung) + ", " +
                    std::to_string(b.air_ms) + " ms)");
                return;
            }
            // Frames of this burst that came before its header still count,
            // and so do those of its earlier transmissions: each of a burst's
            // transmissions opens with its header, which gives the air left.
            const bool goes_on = answered_early || (burst_ && burst_->announced &&
                                                    burst_->header.number == b.number &&
                                                    burst_->header.file == b.file);
            unsigned early = burst_ && (goes_on || !burst_->announced) ? burst_->good : 0;
            if (answered_early) {
                early += last_answer_->answer.frames_good;
                if (queued_ && !sending_) queued_.reset();
            }
            burst_ = make_burst(b, true, early, now);
            // The carrier's start dates the burst; without it the header,
            // which opens the burst, is decoded shortly after that start.
            burst_->end = (carrier_since >= 0 ? carrier_since : now - 0.5) + b.air_ms / 1000.0;
            burst_->last_frame = now;
            if (first_burst_ < 0) first_burst_ = now;
            say("burst " + std::to_string(b.number) + (goes_on ? " goes on" : "") + ": " +
                std::to_string(b.frames) + " frames at " + ladder()[b.rung].name);
            return;
        }
        case Kind::poll: {
            const uint16_t answered = last_answer_ ? last_answer_->answer.burst : 0;
            turnaround_.hold(now);
            const bool guessed = burst_ && !burst_->announced;
            if (f.poll_burst == answered + 1) {
                // The burst is over, whatever of it arrived.
                if (burst_)
                    answer_burst(now);
                else
                    answer_unheard(f.poll_burst, now);
            } else if (last_answer_ && f.poll_burst == answered && !burst_) {
                say("poll: answer to burst " + std::to_string(answered) + " again");
                queue(*last_answer_, true);
            } else if (last_answer_ && f.poll_burst > 0 && f.poll_burst <= answered &&
                       (!burst_ || guessed)) {
                // The caller had no answer to this burst: what this station
                // took for later bursts (frames whose header it missed) was
                // the rest of it, heard after an answer the caller could not
                // hear. It is answered again, as it stands now.
                say("poll: burst " + std::to_string(f.poll_burst) + " answered again");
                const unsigned good = guessed ? burst_->good : 0;
                burst_ = make_burst(Burst{.file = last_answer_->answer.file,
                                          .number = f.poll_burst,
                                          .rung = next_rung_,
                                          .frames = 0,
                                          .air_ms = 0},
                                    false, good, now);
                answer_burst(now);
            } else {
                ++refused_.out_of_range;
                say("refused a poll for burst " + std::to_string(f.poll_burst));
            }
            return;
        }
        case Kind::disconnect:
            closed_peer_ = peer_;
            closed_session_ = session_;
            turnaround_.hold(now);
            queue(reply(Kind::bye));
            end_after_send_ = true;
            return;
        default:
            ++refused_.out_of_range;
            say("refused a " + std::string(kind_name(f.kind)) + " from " + f.from +
                ": not a caller's frame");
            return;
    }
}

// Resets what belongs to one session. The reassembly and done_ are left alone, so a caller that
// calls again carries on from the frames already held.
void Listener::start_session(const std::string &peer, uint16_t session, const std::string &note) {
    // The old session ends before peer_ is overwritten, so the log names the right station and the
    // gate sees the end before the new beginning.
    if (in_session()) end_session(peer_ + " called again");
    peer_ = peer;
    session_ = session;
    chooser_ = RungChooser{};
    next_rung_ = start_rung();
    peer_snr_.reset();
    burst_.reset();
    last_answer_.reset();
    session_files_.clear();
    frame_bytes_ = 0;
    first_burst_ = -1;
    gate_.began(peer_, session_);
    say(note);
}

void Listener::begin_session(const Frame &f, double now) {
    // A caller that missed the accept repeats its connect with the same number. Its session then
    // keeps its bursts and files, and just the accept is queued again.
    const bool repeat = in_session() && f.session == session_;
    if (!repeat) start_session(f.from, f.session, "call from " + f.from + " accepted");
    last_heard_ = now;
    queue_accept(now);
    accept_waiting_ = true;
}

void Listener::queue_accept(double now) {
    turnaround_.hold(now);
    Frame a = reply(Kind::accept);
    a.rung = next_rung_;
    queue(a);
}

// The call's reception has ended: the accept still waiting names the
// first burst's setting from what the call showed.
void Listener::choose_first(const Heard &call, double now) {
    // Called from on_heard while the accept is still in the slot. Queuing again replaces it with
    // one naming the new rung and restarts the turnaround from the end of the call.
    next_rung_ = chooser_.first(call);
    queue_accept(now);
    say("first burst at " + ladder()[next_rung_].name + heard_text(call));
}

void Listener::end_session(const std::string &why) {
    if (!in_session()) return;
    say("session with " + peer_ + " ended: " + why);
    outcome_ = why;
    ++ended_;
    // From here in_session() is false. The log line above needs the peer, so it has to come first.
    peer_.clear();
    burst_.reset();
    last_answer_.reset();
    gate_.ended();
    keep();
}

void Listener::take_file_frame(std::span<const uint8_t> payload, double now) {
    // Anyone may transmit file frames: only those of a session are kept.
    if (!in_session()) {
        ++refused_.not_for_us;
        return;
    }
    const auto r = reassembly_.add(payload);
    for (const auto &d : r.dropped) say(reassembly::dropped_line(d));
    if (!r.reception) return;
    auto &rec = *r.reception;
    // Copied out because try_store may erase the reception that rec refers to.
    const uint64_t id = rec.id();
    // Listed before a store may erase it.
    if (!done_.contains(id)) note_file(rec);
    // A late frame of a finished file would start a new, pointless reception, so that is dropped
    // at once. The frame still counts below as traffic and towards the burst.
    if (done_.contains(id)) {
        reassembly_.erase({id, rec.geometry()});  // a frame of a file stored already
    } else if (r.added == reassembly::FileAssembly::Added::fresh ||
               r.added == reassembly::FileAssembly::Added::alternative) {
        try_store(rec);
    }
    // File frames keep the session alive too, so a long burst does not run into the idle timeout.
    last_heard_ = now;
    frame_bytes_ += payload.size();
    if (first_burst_ < 0) first_burst_ = now;
    if (!burst_) {
        // Its header was lost: the burst after the last one answered.
        Burst b{.file = id,
                .number = static_cast<uint16_t>(last_answer_ ? last_answer_->answer.burst + 1 : 1),
                .rung = next_rung_,
                .frames = 0,
                .air_ms = 0};
        burst_ = make_burst(b, false, 0, now);
    }
    // Repeated frames count as good as well, since the number tells how the channel carried the
    // burst, not how far the file has come. Frames of another file do not count.
    if (burst_->header.file == id) {
        ++burst_->good;
        burst_->last_frame = now;
    }
}

// Does nothing for a file already dealt with, one short of frames, or one that does not complete.
// In the last two cases the reception stays, and later frames can try again.
void Listener::try_store(reassembly::FileAssembly &r) {
    if (done_.contains(r.id()) || !r.enough()) return;
    const auto file = r.complete();
    if (!file) return;
    // Without a store handler the file counts as kept under its cleaned name.
    const auto kept = handlers_.store ? handlers_.store(r, *file)
                                      : std::optional(fileframes::safe_name(file->manifest.name));
    // A failed store is recorded too, as false. The file is then answered as refused and is not
    // tried again by this listener.
    done_[r.id()] = kept.has_value();
    const std::string name =
        escape_controls(kept ? *kept : fileframes::safe_name(file->manifest.name));
    say("'" + name + "': complete, " + std::to_string(file->content.size()) + " bytes" +
        (kept ? "" : ", but it could not be stored"));
    if (kept) stored_.push_back(name);
    for (auto &[id, f] : session_files_)
        if (id == r.id()) {
            f.state = kept ? LinkStatus::File::State::complete : LinkStatus::File::State::given_up;
            f.reason = kept ? "" : "could not be stored";
            f.needed = 0;
        }
    // Ends the life of the reception r refers to, so it must stay the last step; callers must not
    // use their reference afterwards.
    reassembly_.erase({r.id(), r.geometry()});
}

void Listener::note_file(const reassembly::FileAssembly &r) {
    auto it = std::find_if(session_files_.begin(), session_files_.end(),
                           [&](const auto &f) { return f.first == r.id(); });
    if (it == session_files_.end()) {
        // At the limit of 64 the oldest entry makes room, as new ones are added at the back.
        if (session_files_.size() >= max_session_files)
            session_files_.erase(session_files_.begin());
        LinkStatus::File fresh;
        fresh.state = LinkStatus::File::State::moving;
        session_files_.emplace_back(r.id(), std::move(fresh));
        it = session_files_.end() - 1;
    }
    LinkStatus::File &f = it->second;
    // Complete and given-up entries are final, so a late frame of such a file cannot change what
    // is shown.
    if (f.state != LinkStatus::File::State::moving) return;
    if (f.name.empty()) f.name = r.name();
    f.bytes = r.geometry().length;
    f.needed = r.needed();
}

LinkStatus Listener::status() const {
    using Activity = LinkStatus::Activity;
    LinkStatus s;
    if (!in_session()) {
        s.activity = Activity::listening;
        return s;
    }
    s.peer = peer_;
    s.session = session_;
    // Our turn lasts from the queuing of a reply until on_sent, covering both the wait for a clear
    // channel and the time on the air.
    const bool ours = queued_ || sending_;
    s.activity = ours     ? Activity::answering
                 : burst_ ? Activity::receiving
                          : Activity::awaiting_burst;
    s.turn = ours ? LinkStatus::Turn::ours : LinkStatus::Turn::theirs;
    s.burst = burst_ ? burst_->header.number : last_answer_ ? last_answer_->answer.burst : 0;
    s.rung = burst_ ? burst_->header.rung : next_rung_;
    s.frame_bytes = frame_bytes_;
    s.first_burst = first_burst_;
    for (const auto &[id, f] : session_files_) s.files.push_back(f);
    return s;
}

void Listener::on_heard(const Heard &h, double now) {
    if (!in_session()) return;
    // A report without a measurement leaves the last known value, which picks the rung of the
    // following replies.
    if (h.snr_3k_db) peer_snr_ = h.snr_3k_db;
    if (burst_)
        burst_->heard = h;
    else if (accept_waiting_ && queued_)
        choose_first(h, now);
}

void Listener::on_tick(double now, bool busy) {
    turnaround_.tick(now, busy);
    if (!in_session()) return;
    if (busy) last_busy_ = now;
    if (burst_ && !busy && !queued_) {
        // A burst whose every frame arrived is over once its carrier is:
        // the end its header gives, dated from when the carrier was found,
        // comes later by the time its tune tones took to find.
        const bool whole = burst_->announced && burst_->good > burst_->header.frames;
        const double ready = whole               ? std::max(burst_->last_frame, last_busy_)
                             : burst_->announced ? std::max(burst_->end, burst_->last_frame)
                                                 : burst_->last_frame + quiet_after_frames;
        if (now >= ready + turnaround_seconds) answer_burst(now);
    }
    if (busy) last_heard_ = std::max(last_heard_, now);
    if (now - last_heard_ > c_.timing.idle_timeout)
        end_session(peer_ + " silent for " +
                    std::to_string(static_cast<int>(c_.timing.idle_timeout)) +
                    " s; what arrived is kept");
}

void Listener::answer_burst(double now) {
    (void)now;
    // Requires an open burst. The copy lets burst_ be closed first, so that the next frame opens a
    // new one.
    const ActiveBurst b = *burst_;
    burst_.reset();
    const uint64_t id = b.header.file;
    // The manifest opens every burst besides the frames its header counts;
    // without the header, the frames that failed their check tell of more.
    const unsigned expected =
        b.announced ? b.header.frames + 1u : b.good + (b.heard ? b.heard->frames_bad : 0u);
    // A header announcing 20 frames makes 21 expected. Without a header, 12 good and 3 bad frames
    // make 15.
    const uint8_t next = chooser_.after(
        b.header.rung, {.heard = b.good > 0, .expected = expected, .good = b.good}, b.heard);
    next_rung_ = next;

    Frame f = reply(Kind::answer);
    Answer &a = f.answer;
    a.file = id;
    a.burst = b.header.number;
    a.next_rung = next;
    a.frames_good = static_cast<uint16_t>(std::min(b.good, 65535u));
    if (b.heard) {
        // Sent in tenths of a dB: 12.3 dB becomes 123. The clamp keeps the result within 30000
        // either way, which fits 16 signed bits.
        if (b.heard->snr_db)
            a.snr_tenths = static_cast<int16_t>(
                std::lround(std::clamp(*b.heard->snr_db, -3000.0, 3000.0) * 10));
        a.corrections_permille =
            static_cast<uint16_t>(std::lround(std::clamp(b.heard->corrections, 0.0, 1.0) * 1000));
        a.frames_bad = static_cast<uint16_t>(std::min(b.heard->frames_bad, 65535u));
    }
    const reassembly::FileAssembly *held = nullptr;
    // Receptions are keyed by geometry as well as file, so one file can have several. The fullest
    // is reported, as it needs the least to finish.
    for (const auto &[key, r] : reassembly_.receptions())
        if (r.id() == id && (!held || r.received() > held->received())) held = &r;
    // Finished files are looked up first because their receptions are erased. A burst of which
    // nothing arrived still gets a request if earlier bursts left frames of the file; not_heard is
    // for when there is nothing to build on.
    if (const auto done = done_.find(id); done != done_.end()) {
        a.status = done->second ? Status::complete : Status::refused;
    } else if (b.good == 0 && !held) {
        a.status = Status::not_heard;
    } else {
        a.status = Status::need;
        if (held) {
            a.needed = static_cast<uint16_t>(std::min(held->needed(), 65535u));
            a.request = cut_request(fileframes::format_request(held->request()));
        }
    }
    say("answer to burst " + std::to_string(a.burst) + ": " + status_name(a.status) + ", " +
        std::to_string(b.good) + " of " + std::to_string(expected) + " frames, " +
        std::to_string(a.needed) + " still needed; next " + ladder()[next].name +
        (b.heard ? heard_text(*b.heard) : "") + (chooser_.fading() ? ", fading" : ""));
    // Kept in plain form for a repeated poll, and its number sets which burst is expected next.
    last_answer_ = f;
    queue(f);
    keep();
}

void Listener::answer_unheard(uint16_t burst, double now) {
    // File 0: nothing of the burst, not even which file, is known; it went
    // at the setting named for it.
    burst_ =
        make_burst(Burst{.file = 0, .number = burst, .rung = next_rung_, .frames = 0, .air_ms = 0},
                   true, 0, now);
    answer_burst(now);
}

}  // namespace chorus::arq
