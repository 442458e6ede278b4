#include "arq/arqstream.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/textformat.h"

namespace chorus::arq {

namespace {

// A transmission longer than this is not one a station could send.
constexpr uint32_t max_air_ms = 120000;
// Quiet after the last segment of a transmission whose header was lost
// before it is taken as over.
constexpr double quiet_after_segments = 1.5;
// The called station waits this much longer before it asks again, so that
// two stations that spoke at once do not do so again.
constexpr double called_backoff = 2.5;

// Seconds an answer may take at most: the longest report at the control
// rung and the slack. (An answer that carries bytes is longer; its carrier
// holds the wait.)
double answer_wait(const LinkTiming &t) {
    // Calls of the greatest length and a full set of held ranges make the longest report. The
    // ranges run 2 to 3, 4 to 5 and so on, with gaps, so each stays a range of its own.
    Frame longest =
        make_frame(Kind::stream, 0, std::string(max_call, 'X'), std::string(max_call, 'X'));
    for (uint32_t i = 1; i <= max_held_ranges; ++i)
        longest.stream.held.push_back({2 * i, 2 * i + 1});
    // The disconnect is counted too, because queue_disconnect() may send a report and a disconnect
    // in one transmission.
    const std::vector<Bytes> one{encode(longest),
                                 encode(make_frame(Kind::disconnect, 0, std::string(max_call, 'X'),
                                                   std::string(max_call, 'X')))};
    return air_seconds(control_rung, one) + t.reply_slack;
}

}  // namespace

StreamEnd::StreamEnd(StreamOptions options, StreamHandlers handlers, LinkLog log)
    : c_(std::move(options)),
      handlers_(std::move(handlers)),
      log_(std::move(log)),
      in_(c_.receive_capacity),
      tx_rung_(start_rung()),
      next_rung_(start_rung()) {
    const auto me = normal_call(c_.call);
    if (!me) throw std::invalid_argument("not a call sign: '" + c_.call + "'");
    c_.call = *me;
}

void StreamEnd::say(const std::string &line) const {
    if (log_) log_(line);
}

// Wider than the calls this end opens with: the address of the current link and those the answers
// callback accepts count as well.
bool StreamEnd::mine(const std::string &to) const {
    return to == c_.call || to == local_ || (c_.answers && c_.answers(to));
}

Frame StreamEnd::frame(Kind k) const {
    return make_frame(k, session_, local_.empty() ? c_.call : local_, peer_);
}

// All three must match, so a frame left over from an earlier session with the same peer is not
// taken for this one.
bool StreamEnd::from_peer(const Frame &f) const {
    return f.from == peer_ && f.session == session_ && f.to == local_;
}

// The handler hears of changes only, so callers may set the same value repeatedly.
void StreamEnd::set_holder(bool holder) {
    if (holder == holder_) return;
    holder_ = holder;
    if (handlers_.turn) handlers_.turn(holder_);
}

// Fails without a change of state if a link or call exists, the call sign is bad or our own, or
// tries is below 1. The first call counts as a try: 3 tries mean one call and two repeats.
bool StreamEnd::call(const std::string &to, int tries, uint16_t session, double now) {
    const auto them = normal_call(to);
    if (phase_ != Phase::idle || !them || *them == c_.call || tries < 1) return false;
    peer_ = *them;
    local_ = c_.call;
    session_ = session;
    caller_ = true;
    call_tries_ = tries;
    tries_ = 0;
    last_heard_ = now;
    phase_ = Phase::calling;
    say("calling " + peer_ + " as " + local_);
    queue_frame(frame(Kind::open), true);
    return true;
}

bool StreamEnd::send(std::span<const uint8_t> bytes) {
    if (phase_ != Phase::linked || disconnect_wanted_ || !out_.append(bytes)) return false;
    // Moved along with the new bytes so that the unconfirmed handler is not called for them; it
    // fires when an acknowledgement changes the count.
    reported_unconfirmed_ = out_.unconfirmed();
    return true;
}

// A call is dropped at once. A link is only marked here: the disconnect goes out from
// act_on_turn() or answer() when may_disconnect() allows it, and until then send() refuses new
// bytes.
void StreamEnd::disconnect(double now) {
    if (phase_ == Phase::calling) {
        queued_.reset();
        end_link("call cancelled");
        return;
    }
    if (phase_ != Phase::linked || disconnect_wanted_) return;
    disconnect_wanted_ = true;
    disconnect_asked_ = now;
    say("disconnect asked for, " + std::to_string(out_.unconfirmed()) + " bytes still to confirm");
}

void StreamEnd::abort(double now) {
    (void)now;
    if (phase_ == Phase::idle) return;
    // The farewell is encoded before end_link(), which clears local_. It stays in the slot after
    // the link has ended and goes out unawaited, so nothing is repeated.
    queued_.reset();
    // The other station is told once; it confirms or times out by itself.
    if (phase_ != Phase::calling)
        queued_ = Transmission{control_rung, {encode(frame(Kind::disconnect))}};
    queued_awaited_ = false;
    queued_stream_ = false;
    end_link("aborted");
}

// Only without a link and with the slot empty, so it cannot push out a farewell that still has to
// be sent.
void StreamEnd::identify() {
    if (phase_ != Phase::idle || queued_) return;
    queued_ = Transmission{control_rung, {encode(make_frame(Kind::identify, 0, c_.call, "ID"))}};
    queued_awaited_ = false;
    queued_stream_ = false;
}

void StreamEnd::begin_link(const std::string &peer, const std::string &local, uint16_t session,
                           bool holder, double now) {
    phase_ = Phase::linked;
    peer_ = peer;
    local_ = local;
    session_ = session;
    out_ = OutgoingStream();
    in_ = IncomingStream(c_.receive_capacity);
    peer_window_end_ =
        static_cast<uint32_t>(std::min<std::size_t>(c_.receive_capacity, UINT32_MAX));
    reported_unconfirmed_ = 0;
    holder_ = holder;
    // A called station has sent nothing yet: the caller may speak first.
    peer_done_ = !holder;
    peer_wants_ = false;
    number_ = 0;
    peer_number_ = 0;
    owed_.reset();
    last_report_ = StreamHeader{};
    tx_rung_ = start_rung();
    chooser_ = RungChooser{};
    next_rung_ = start_rung();
    peer_snr_.reset();
    first_pending_ = false;
    awaiting_ = false;
    tries_ = 0;
    last_heard_ = now;
    linked_at_ = now;
    disconnect_wanted_ = false;
    say("linked with " + peer_ + " as " + local_ + (holder ? ", holding the turn" : ""));
    if (handlers_.linked) handlers_.linked(peer_, local_, holder_);
}

// Leaves two things alone on purpose: queued_, so that a farewell can still go out, and in_, so
// that bytes already received can be read until the next link begins. Bytes not yet confirmed are
// dropped with out_.
void StreamEnd::end_link(const std::string &why) {
    if (phase_ == Phase::idle) return;
    if (in_.ready() > 0 && handlers_.received) handlers_.received();
    if (phase_ != Phase::calling) {
        closed_peer_ = peer_;
        closed_session_ = session_;
    }
    phase_ = Phase::idle;
    holder_ = false;
    awaiting_ = false;
    owed_.reset();
    disconnect_wanted_ = false;
    end_after_send_ = false;
    caller_ = false;
    out_ = OutgoingStream();
    say("link with " + peer_ + " ended: " + why);
    local_.clear();
    // Called last, with the state already idle, so the handler sees an ended link.
    if (handlers_.ended) handlers_.ended(why);
}

LinkStatus StreamEnd::status() const {
    using Activity = LinkStatus::Activity;
    LinkStatus s;
    s.caller = caller_;
    if (phase_ == Phase::idle) return s;
    s.peer = peer_;
    s.session = session_;
    s.burst = number_;
    s.rung = tx_rung_;
    // The bytes received in order, measured from the time the link began.
    s.frame_bytes = in_.next();
    s.first_burst = linked_at_;
    const bool ours = queued_ || on_air_;
    switch (phase_) {
        case Phase::calling:
            s.activity = Activity::calling;
            break;
        case Phase::disconnecting:
            s.activity = Activity::disconnecting;
            break;
        default:
            // Our own transmission comes first, then an answer we owe, then whom we wait for;
            // several of these can hold at once.
            s.activity = ours      ? (holder_ ? Activity::sending : Activity::answering)
                         : owed_   ? Activity::receiving
                         : holder_ ? Activity::awaiting_answer
                                   : Activity::awaiting_burst;
            break;
    }
    s.turn = ours || (holder_ && phase_ == Phase::linked) ? LinkStatus::Turn::ours
                                                          : LinkStatus::Turn::theirs;
    return s;
}

std::optional<Transmission> StreamEnd::next_transmission() {
    // A moved-from optional still holds a value, hence the reset. The awaited flag is copied
    // because a frame queued while this one is on the air overwrites queued_awaited_.
    auto t = std::move(queued_);
    queued_.reset();
    if (t) {
        in_air_awaited_ = queued_awaited_;
        on_air_ = true;
    }
    return t;
}

void StreamEnd::on_sent(double now) {
    on_air_ = false;
    // Set by take_disconnect(): the link ends only once the bye has been sent.
    if (end_after_send_) {
        end_after_send_ = false;
        end_link(end_reason_);
        return;
    }
    if (!in_air_awaited_ || phase_ == Phase::idle) return;
    in_air_awaited_ = false;
    // With an answer wait of 8 s the caller asks again after 8 s and the called station after 10.5
    // s; a carrier can stretch these to 24 s and 31.5 s.
    const double wait = answer_wait(c_.timing) + (caller_ ? 0.0 : called_backoff);
    awaiting_ = true;
    deadline_ = now + wait;
    // A carrier may hold the wait (the answer may be a long transmission),
    // but not for ever.
    latest_ = now + 3 * wait;
}

// There is one slot, so this replaces whatever waited in it. Single control frames go at the
// control rung.
void StreamEnd::queue_frame(const Frame &f, bool awaited) {
    queued_ = Transmission{control_rung, {encode(f)}};
    queued_awaited_ = awaited;
    queued_stream_ = false;
}

StreamHeader StreamEnd::header() const {
    StreamHeader h = last_report_;
    h.number = number_;
    h.answers = 0;
    h.ack = in_.next();
    h.window = in_.window();
    h.held = in_.held();
    h.next_rung = next_rung_;
    h.final = out_.sent_end() >= out_.end();
    h.needs_answer = false;
    h.wants_turn = false;
    h.offset = h.end = out_.sent_end();
    h.segments = 0;
    h.rung = control_rung;
    h.air_ms = 0;
    return h;
}

// A transmission that carries all there is to send goes at the setting
// expected to get it across soonest, counting for each the air time and,
// for as often as it is expected to be lost (from the S/N of the other
// station and the fades seen, as both ways cross the same path), the wait
// for an answer that does not come, then asking again and its answer
// (about as long), and the transmission again. A few
// segments save little air at a faster setting, and mail clients send
// many such: on fading channels at 3 dB most were lost at the setting
// named for the data.
uint8_t StreamEnd::soonest_rung(uint8_t named, std::span<const Bytes> payloads) const {
    if (!peer_snr_) return named;
    constexpr double most_loss = 0.95;
    const auto expected_seconds = [&](uint8_t r) {
        const double air = air_seconds(r, payloads);
        if (air > ladder()[r].burst_seconds && r != named) return HUGE_VAL;
        const double p =
            std::min(most_loss, RungChooser::prior_loss(r, *peer_snr_, chooser_.fading()));
        return (air + p * 2 * answer_wait(c_.timing)) / (1 - p);
    };
    uint8_t pick = named;
    double soonest = expected_seconds(named);
    for (uint8_t r = 0; r < ladder().size(); ++r)
        if (const double t = expected_seconds(r); ladder()[r].robust() && t < soonest) {
            soonest = t;
            pick = r;
        }
    return pick;
}

void StreamEnd::queue_data(uint16_t answers) {
    Frame f = frame(Kind::stream);
    StreamHeader &h = f.stream;
    h = header();
    h.number = ++number_;
    h.answers = answers;
    h.needs_answer = true;
    const auto pieces = out_.pieces(peer_window_end_);
    uint8_t rung = tx_rung_;
    std::vector<Bytes> payloads{encode(f)};
    std::size_t taken = 0;
    for (const Range &piece : pieces) {
        payloads.push_back(encode(Segment{session_, piece.begin, out_.bytes(piece)}));
        if (taken > 0 && air_seconds(rung, payloads) > ladder()[rung].burst_seconds) {
            payloads.pop_back();
            break;
        }
        ++taken;
    }
    if (taken == 0) rung = control_rung;
    if (taken > 0 && taken == pieces.size()) rung = soonest_rung(rung, payloads);
    uint32_t last = out_.sent_end();
    if (taken > 0) {
        h.offset = pieces.front().begin;
        last = pieces[taken - 1].end;
        out_.mark_sent(last);
    }
    h.end = out_.sent_end();
    h.final = taken == pieces.size() && out_.sent_end() >= out_.end();
    h.segments = static_cast<uint16_t>(taken);
    h.rung = rung;
    h.air_ms = static_cast<uint32_t>(std::lround(air_seconds(rung, payloads) * 1000));
    payloads[0] = encode(f);
    say("transmission " + std::to_string(h.number) + ": " + std::to_string(taken) +
        " segments, bytes " + std::to_string(h.offset) + ".." + std::to_string(last) + " at " +
        ladder()[rung].name + (h.final ? ", final" : "") + ", " + fixed(h.air_ms / 1000.0, 1) +
        " s");
    queued_ = Transmission{rung, std::move(payloads)};
    queued_awaited_ = true;
    queued_stream_ = true;
}

void StreamEnd::queue_report(uint16_t answers, bool again) {
    Frame f = frame(Kind::stream);
    f.stream = header();
    f.stream.answers = answers;
    f.stream.wants_turn = out_.has_unconfirmed();
    // After a turnaround (answers wait for one), at the fastest control
    // setting the other station's last transmission showed it can take;
    // an answer asked for again, whose first went unheard, at the most
    // robust (on poor fading at 3 dB, before fades showed in the few
    // segments of mail, every fast answer to a repeat was lost and the
    // link with it).
    const uint8_t rung = again ? control_rung : control_rung_for(peer_snr_, chooser_.fading());
    queued_ = Transmission{rung, {encode(f)}};
    queued_awaited_ = false;
    queued_stream_ = true;
}

// Asks again for the answer to the last transmission without repeating its bytes, and so keeps
// number_. The answer tells what is missing, and queue_data() then sends just that.
void StreamEnd::queue_poll() {
    Frame f = frame(Kind::stream);
    f.stream = header();
    f.stream.answers = peer_number_;
    f.stream.needs_answer = true;
    queued_ = Transmission{control_rung, {encode(f)}};
    queued_awaited_ = true;
    queued_stream_ = true;
}

void StreamEnd::queue_disconnect(std::optional<uint16_t> answering) {
    Transmission t{control_rung, {}};
    if (answering) {
        // The report goes in front, so the peer's last transmission is confirmed together with the
        // farewell.
        Frame r = frame(Kind::stream);
        r.stream = header();
        r.stream.answers = *answering;
        t.frames.push_back(encode(r));
    }
    t.frames.push_back(encode(frame(Kind::disconnect)));
    // Only the first disconnect resets the count; timeout() comes through here for repeats, and a
    // reset then would let them go on without end.
    if (phase_ != Phase::disconnecting) {
        say("disconnecting from " + peer_);
        tries_ = 0;
    }
    phase_ = Phase::disconnecting;
    queued_ = std::move(t);
    queued_awaited_ = true;
    queued_stream_ = false;
}

// Waits for the bytes to be confirmed, but no longer than drain_limit after the request.
bool StreamEnd::may_disconnect(double now) const {
    return !out_.has_unconfirmed() || now - disconnect_asked_ >= c_.drain_limit;
}

void StreamEnd::on_heard(const Heard &h, double now) {
    (void)now;
    if (phase_ == Phase::idle) return;
    if (h.snr_3k_db) peer_snr_ = h.snr_3k_db;
    if (first_pending_) {
        choose_first(h);
        return;
    }
    if (owed_) owed_->heard = h;
}

// The open's reception has ended: the caller's first data goes at the
// setting its S/N shows (named in the welcome, while that is still to go
// out), and so does ours, as both ways cross the same path.
void StreamEnd::choose_first(const Heard &open) {
    first_pending_ = false;
    next_rung_ = chooser_.first(open);
    if (number_ == 0) tx_rung_ = next_rung_;
    if (queued_ && !queued_stream_ && phase_ == Phase::linked) {
        const auto f = parse(queued_->frames.front());
        if (f && f->kind == Kind::welcome) queue_welcome();
    }
    say("first data at " + ladder()[next_rung_].name +
        (open.snr_3k_db ? ", " + fixed(*open.snr_3k_db, 1) + " dB S/N in 3000 Hz" : ""));
}

void StreamEnd::on_tick(double now, bool busy) {
    // Nothing is decided while our own transmission is on the air.
    if (phase_ == Phase::idle || on_air_) return;
    if (busy) last_busy_ = now;
    if (disconnect_wanted_ && now - disconnect_asked_ >= c_.disconnect_limit) {
        queued_.reset();
        end_link("disconnect not confirmed by " + peer_ + " within " +
                 std::to_string(static_cast<int>(c_.disconnect_limit)) + " s");
        return;
    }
    if (awaiting_) {
        // The other station is on the air: its answer may be coming.
        if (busy) deadline_ = std::min(std::max(deadline_, now + 1.0), latest_);
        if (now >= deadline_) timeout(now);
    }
    if (phase_ == Phase::idle || busy || queued_) return;
    if (owed_ && now >= std::max(owed_->ready_at, last_busy_) + turnaround_seconds) answer(now);
    if (!queued_) act_on_turn(now);
    if (phase_ == Phase::linked && now - last_heard_ > c_.timing.idle_timeout)
        end_link(peer_ + " silent for " + std::to_string(static_cast<int>(c_.timing.idle_timeout)) +
                 " s");
}

void StreamEnd::timeout(double now) {
    (void)now;
    awaiting_ = false;
    const int limit = phase_ == Phase::calling ? call_tries_ : c_.timing.tries;
    // Counts the waits that ran out. With a limit of 5, a transmission is followed by at most four
    // repeats, and the fifth silence ends the link. An answer sets the count back.
    if (++tries_ >= limit) {
        const std::string tries = std::to_string(tries_) + " tries";
        switch (phase_) {
            case Phase::calling:
                end_link("no answer to the call from " + peer_ + " after " + tries);
                return;
            case Phase::disconnecting:
                end_link("disconnect not confirmed by " + peer_);
                return;
            default:
                end_link("no answer from " + peer_ + " after " + tries);
                return;
        }
    }
    switch (phase_) {
        case Phase::calling:
            say("no answer to the call, calling again (try " + std::to_string(tries_ + 1) + ")");
            queue_frame(frame(Kind::open), true);
            return;
        case Phase::disconnecting:
            say("disconnect not confirmed, again (try " + std::to_string(tries_ + 1) + ")");
            queue_disconnect(std::nullopt);
            return;
        default:
            say("no answer to transmission " + std::to_string(number_) + ", asking again (try " +
                std::to_string(tries_ + 1) + ")");
            queue_poll();
            return;
    }
}

// Whoever may speak and has something to say does: the holder of the
// turn, or either station once both are quiet.
void StreamEnd::act_on_turn(double now) {
    if (phase_ != Phase::linked || awaiting_ || owed_ || queued_) return;
    const bool may_speak = holder_ || peer_done_;
    if (!may_speak) return;
    // Comes before the data, so that once drain_limit has passed, bytes still unconfirmed no
    // longer hold up the farewell.
    if (disconnect_wanted_ && may_disconnect(now)) {
        queue_disconnect(std::nullopt);
        return;
    }
    if (out_.has_unconfirmed()) {
        // After both stations are done, either may start, and the one that sends makes itself the
        // holder.
        set_holder(true);
        queue_data(peer_number_);
        return;
    }
    if (holder_ && peer_wants_) {
        // Nothing of ours left: the turn goes over.
        peer_wants_ = false;
        // With nothing unconfirmed this is a bare final header that needs an answer; the other
        // station replies to it with its own data and so takes the turn.
        queue_data(peer_number_);
    }
}

void StreamEnd::answer(double now) {
    Owed o = *owed_;
    owed_.reset();
    const bool again = o.asked_again || o.number <= peer_number_;
    peer_number_ = std::max(peer_number_, o.number);
    judge(o);
    const bool complete = o.announced && in_.next() >= o.end;
    peer_done_ = o.final && complete;
    say("answer to " + std::to_string(o.number) + ": " + std::to_string(o.good) + " of " +
        std::to_string(o.announced ? o.expected : o.good) + " segments, " +
        std::to_string(in_.next()) + " bytes in order" + (complete ? ", all sent" : "") +
        "; next " + ladder()[next_rung_].name + (chooser_.fading() ? ", fading" : ""));
    if (disconnect_wanted_ && may_disconnect(now)) {
        queue_disconnect(o.number);
        return;
    }
    // The other station is done: the answer carries our bytes and the turn.
    if (o.final && complete && out_.has_unconfirmed()) {
        set_holder(true);
        queue_data(o.number);
        return;
    }
    queue_report(o.number, again);
}

void StreamEnd::judge(const Owed &o) {
    StreamHeader &q = last_report_;
    const unsigned expected = o.announced ? o.expected : o.good;
    if (expected > 0)
        next_rung_ = chooser_.after(
            o.rung, {.heard = o.good > 0, .expected = expected, .good = o.good}, o.heard);
    q.next_rung = next_rung_;
    q.frames_good = static_cast<uint16_t>(std::min(o.good, 65535u));
    q.snr_tenths = no_snr;
    q.corrections_permille = 0;
    q.frames_bad = 0;
    if (o.heard) {
        if (o.heard->snr_db)
            q.snr_tenths = static_cast<int16_t>(
                std::lround(std::clamp(*o.heard->snr_db, -3000.0, 3000.0) * 10));
        q.corrections_permille =
            static_cast<uint16_t>(std::lround(std::clamp(o.heard->corrections, 0.0, 1.0) * 1000));
        q.frames_bad = static_cast<uint16_t>(std::min(o.heard->frames_bad, 65535u));
    }
}

void StreamEnd::on_frame(std::span<const uint8_t> payload, double now, double carrier_since) {
    if (!is_link_frame(payload)) return;
    // Segments carry a session number but no call signs, so they are parsed apart from the link
    // frames.
    if (payload.size() > 2 && payload[2] == segment_kind) {
        take_segment(payload, now);
        return;
    }
    // Our own frames are dropped whichever of our calls the link uses.
    const auto f = take_link_frame(payload, c_.call, refused_, log_);
    if (!f || f->from == local_) return;
    if (f->authenticated()) {
        // A stream link has no keys to check a signature or tag with: taken
        // as plain, the frame would pass for what it claims to be.
        ++refused_.unauthenticated;
        say("refused an authenticated " + std::string(kind_name(f->kind)) + " from " + f->from +
            ": stream links are not authenticated");
        return;
    }
    take_link(*f, now, carrier_since);
}

void StreamEnd::take_segment(std::span<const uint8_t> payload, double now) {
    const auto s = parse_segment(payload);
    if (!s) {
        ++refused_.malformed;
        return;
    }
    if (phase_ == Phase::idle || phase_ == Phase::calling || s->session != session_) return;
    last_heard_ = now;
    const std::size_t before = in_.ready();
    in_.add(s->offset, s->bytes);
    if (in_.ready() > before && handlers_.received) handlers_.received();
    if (!owed_) {
        // Its header was lost: the other station's next transmission.
        owed_ = Owed{};
        owed_->number = static_cast<uint16_t>(peer_number_ + 1);
        owed_->rung = next_rung_;
        set_holder(false);
        awaiting_ = false;
        peer_done_ = false;
    }
    ++owed_->good;
    if (!owed_->announced) owed_->ready_at = now + quiet_after_segments;
    // Every segment arrived: it is over once its carrier is (the end its
    // header gives, dated from when the carrier was found, comes later).
    else if (owed_->good >= owed_->expected)
        owed_->ready_at = std::min(owed_->ready_at, now);
}

// Replies for a session this station no longer has, and returns whether it did. Needs an empty
// slot, so that it does not displace a frame already waiting.
bool StreamEnd::unknown_session(const Frame &f) {
    if (!mine(f.to) || queued_) return false;
    if (f.kind == Kind::disconnect) {
        // Confirming costs nothing and lets a station that lost our bye go.
        queue_frame(make_frame(Kind::bye, f.session, f.to, f.from), false);
        return true;
    }
    // Only a station that waits for an answer gets a reply; a report or a bye draws none, so
    // replies cannot breed replies.
    if (f.kind != Kind::stream || !f.stream.needs_answer) return false;
    say(f.from + " asked about session " + std::to_string(f.session) +
        ", which this station does not have: told to call again");
    queue_frame(make_frame(Kind::call_again, f.session, f.to, f.from), false);
    return true;
}

void StreamEnd::take_link(const Frame &f, double now, double carrier_since) {
    if (f.kind == Kind::open) {
        take_open(f, now);
        return;
    }
    if (f.kind == Kind::identify) {
        say("heard " + f.from + " identify");
        return;
    }
    if (phase_ == Phase::idle) {
        if (!unknown_session(f)) {
            ++refused_.not_for_us;
            say("refused a " + std::string(kind_name(f.kind)) + " from " + f.from + " to " + f.to +
                ": no link");
        }
        return;
    }
    if (!from_peer(f)) {
        ++refused_.not_for_us;
        say("refused a " + std::string(kind_name(f.kind)) + " from " + f.from + " to " + f.to +
            ": not of the link with " + peer_);
        return;
    }
    switch (f.kind) {
        case Kind::welcome:
            if (phase_ == Phase::calling) {
                awaiting_ = false;
                begin_link(peer_, local_, session_, false, now);
                // Our first data goes at the setting the open showed.
                if (valid_rung(f.rung)) tx_rung_ = f.rung;
            }
            return;
        case Kind::stream:
            if (phase_ == Phase::calling) begin_link(peer_, local_, session_, false, now);
            if (phase_ == Phase::linked) take_stream(f, now, carrier_since);
            return;
        case Kind::disconnect:
            take_disconnect(f);
            return;
        case Kind::bye:
            if (phase_ == Phase::disconnecting) end_link("disconnected");
            return;
        case Kind::call_again:
            queued_.reset();
            end_link(peer_ + " no longer has the link");
            return;
        default:
            ++refused_.out_of_range;
            say("refused a " + std::string(kind_name(f.kind)) + " from " + f.from +
                ": not a frame of a stream link");
            return;
    }
}

void StreamEnd::take_open(const Frame &f, double now) {
    if (phase_ == Phase::linked && f.from == peer_ && f.to == local_) {
        if (f.session == session_) {
            // Our welcome was lost: welcome again.
            if (!queued_) queue_welcome();
            return;
        }
        end_link(peer_ + " called again");
    }
    const bool answered = c_.answers ? c_.answers(f.to) : f.to == c_.call;
    if (!answered || phase_ != Phase::idle) {
        ++refused_.not_for_us;
        say("refused a call from " + f.from + " to " + f.to +
            (phase_ == Phase::idle ? ": not answering calls to " + f.to
                                   : ": in a link with " + peer_));
        return;
    }
    caller_ = false;
    begin_link(f.from, f.to, f.session, true, now);
    queue_welcome();
    first_pending_ = true;
}

// The welcome names the setting of the caller's first data.
void StreamEnd::queue_welcome() {
    Frame w = frame(Kind::welcome);
    w.rung = next_rung_;
    queue_frame(w, false);
}

// Confirms with a bye in place of whatever was queued. The link stays up until on_sent() reports
// the bye as sent; a disconnect repeated after that is answered by unknown_session().
void StreamEnd::take_disconnect(const Frame &f) {
    queued_ = Transmission{control_rung, {encode(make_frame(Kind::bye, f.session, local_, peer_))}};
    queued_awaited_ = false;
    queued_stream_ = false;
    owed_.reset();
    awaiting_ = false;
    phase_ = Phase::disconnecting;
    end_after_send_ = true;
    end_reason_ = peer_ + " disconnected";
}

void StreamEnd::take_stream(const Frame &f, double now, double carrier_since) {
    const StreamHeader &h = f.stream;
    if (!valid_rung(h.rung) || !valid_rung(h.next_rung) || h.air_ms > max_air_ms ||
        (h.needs_answer && h.number == 0) || !out_.acknowledge(h.ack, h.held)) {
        ++refused_.out_of_range;
        say("refused a stream header from " + f.from + " with figures that do not fit the link");
        return;
    }
    last_heard_ = now;
    if (out_.unconfirmed() != reported_unconfirmed_) {
        reported_unconfirmed_ = out_.unconfirmed();
        if (handlers_.unconfirmed) handlers_.unconfirmed(reported_unconfirmed_);
    }
    peer_window_end_ =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{h.ack} + h.window, UINT32_MAX));
    if (h.answers != 0 && h.answers == number_) {
        if (valid_rung(h.next_rung)) tx_rung_ = h.next_rung;
        peer_wants_ = h.wants_turn;
    }
    if (!h.needs_answer) {
        if (awaiting_ && h.answers == number_) {
            awaiting_ = false;
            tries_ = 0;
        }
        return;
    }
    // The other station holds the turn and waits for our answer.
    set_holder(false);
    awaiting_ = false;
    tries_ = 0;
    peer_done_ = false;
    if (queued_ && queued_stream_) queued_.reset();
    Owed o;
    o.number = h.number;
    o.end = h.end;
    o.final = h.final;
    o.announced = true;
    o.expected = h.segments;
    o.rung = h.segments > 0 ? h.rung : next_rung_;
    if (owed_ && !owed_->announced) o.good = owed_->good;
    // A repeat of a transmission with bytes that never arrived here: it
    // counts as one not heard, so the setting steps down.
    if (h.segments == 0 && h.number > peer_number_ && h.end > in_.next() && o.good == 0) {
        o.expected = 1;
        o.asked_again = true;
    }
    o.ready_at = (carrier_since >= 0 ? carrier_since : now - 0.5) + h.air_ms / 1000.0;
    owed_ = o;
}

}  // namespace chorus::arq
