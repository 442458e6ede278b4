#include "arq/arqcaller.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "arq/arqchooser.h"
#include "base/printable.h"
#include "base/textformat.h"
#include "delivery/signature.h"

namespace chorus::arq {

namespace {

std::string snr_text(int16_t tenths) {
    return tenths == no_snr ? std::string("--") : fixed(tenths / 10.0, 1) + " dB";
}

// Repair frames built for a burst at first; more only when the burst
// takes them all and has room left.
constexpr std::size_t first_repair_build = 64;
// Burst lengths. The first is short: its setting is chosen from the call
// alone and may not hold. While every burst arrives whole they are as long
// as a one-way transmission in robust mode, so that the answers and each
// burst's tune tones and preamble cost less; no longer, as the receivers
// follow no drift of the other station's sound card clock (a session's 90 s
// bursts lost most of their frames on live sound-card paths at 30 dB). Once
// a burst lost frames, block codes send shorter bursts for the rest of the
// session: a fade that ends such a reception early takes the rest of the
// burst with it. The robust rates ride out fades within a reception, and
// a burst they lose is most often lost whole, whatever its length.
constexpr double first_burst_seconds = 10, clean_burst_seconds = 30, lossy_burst_seconds = 20;
// While the answers show a clean channel, a burst of the first pass is
// several transmissions of a clean burst's length, back to back, with one
// answer after the last: each stays within what the receivers hold without
// following the clock, and the answer and its turnarounds are paid once
// per minute and a half of data instead of per 30 s. Each opens with the
// burst's header (it names the sender), which gives the air from there to
// the burst's end.
constexpr std::size_t most_transmissions_per_burst = 3;
// Air a header counts for the pause before each later transmission of a
// burst (the key-up delay and tail): the listener, which answers once the
// announced air is over and the channel quiet, must not find the pause
// past it.
constexpr double pause_between_transmissions = 1.0;
// S/N in 3000 Hz from which a robust rate rides out the fades of a channel
// that showed them, transmission after transmission.
constexpr double fading_room_db = 9;
// File frames a first burst carries at least (with the manifest): from so
// few, a fade that takes a block code's frames shows all the same.
constexpr std::size_t min_probe_frames = 4;

}  // namespace

std::string settings_text(const std::map<std::string, unsigned> &bursts) {
    std::string out;
    for (const auto &[name, n] : bursts)
        out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
    return out;
}

std::string report_line(const FileReport &r) {
    const std::string shown = escape_controls(r.name);
    if (!r.complete) return "'" + shown + "': given up: " + r.reason;
    const std::string settings = settings_text(r.rungs);
    return "'" + shown + "': complete, " + std::to_string(r.bytes) + " bytes in " +
           fixed(r.seconds, 1) + " s, " + fixed(r.net_bps(), 0) + " bit/s net, " +
           std::to_string(r.bursts) + " bursts (" + std::to_string(r.repair_bursts) + " repair), " +
           std::to_string(r.frames_sent) + " frames; settings: " + settings;
}

Caller::Caller(CallerOptions config, std::vector<OutgoingFile> files, LinkLog log)
    : c_(std::move(config)), log_(std::move(log)), rung_(start_rung()) {
    const auto me = normal_call(c_.call), them = normal_call(c_.to);
    if (!me || !them)
        throw std::invalid_argument("not a call sign: '" + (me ? c_.to : c_.call) + "'");
    c_.call = *me;
    c_.to = *them;
    if (c_.keys && c_.keys->trust.lists(c_.to)) {
        if (!c_.keys->own)
            throw std::invalid_argument("the trust file lists " + c_.to +
                                        ": calling it needs this station's key");
        auth_ = SessionAuth::calling(c_.keys, c_.to, c_.session);
    }
    const signing::StationKey *signer = c_.keys && c_.keys->own ? &*c_.keys->own : nullptr;
    for (auto &f : files) {
        File file;
        file.out = fileframes::make_frames(f.content, f.name, c_.block, 0);
        if (signer) file.signature = signing::signature_frame(file.out.manifest.hash, *signer);
        file.first_pass = file.out.frames();
        file.report.name = f.name;
        file.report.bytes = f.content.size();
        file.content = std::move(f.content);
        files_.push_back(std::move(file));
    }
}

bool Caller::succeeded() const {
    return state_ == State::done && failure_.empty() &&
           std::all_of(reports_.begin(), reports_.end(),
                       [](const FileReport &r) { return r.complete; }) &&
           reports_.size() == files_.size();
}

void Caller::say(const std::string &line) const {
    if (log_) log_(line);
}

Frame Caller::control(Kind k) const {
    return make_frame(k, c_.session, c_.call, c_.to);
}

Bytes Caller::sealed(const Frame &f) {
    return auth_ ? auth_->seal(f) : encode(f);
}

bool Caller::authentic(const Frame &f, std::span<const uint8_t> payload) {
    if (!auth_) return true;
    const std::string why = auth_->admit(f, payload);
    if (why.empty()) return true;
    ++refused_.unauthenticated;
    say("refused " + why);
    return false;
}

void Caller::queue_control(Kind k) {
    Frame f = control(k);
    if (k == Kind::poll) f.poll_burst = burst_number_;
    // The first disconnect follows the last answer after a turnaround, at
    // what the listener's transmissions showed (a lossy burst counts as
    // fading). The call (nothing is known of the channel yet), a poll (it
    // follows a silence in which the burst or its answer was lost: a fast
    // one went unheard four times in a row on poor fading at 3 dB, and the
    // session was given up) and a disconnect sent again go at the most
    // robust setting.
    const bool lossy = !burst_clean_.value_or(false) || lossy_channel_;
    const uint8_t rung =
        k == Kind::disconnect && tries_ == 0 ? control_rung_for(peer_snr_, lossy) : control_rung;
    last_control_ = Transmission{rung, {sealed(f)}};
    queued_ = last_control_;
}

void Caller::start(double now) {
    (void)now;
    state_ = State::connecting;
    say("calling " + c_.to + " as " + c_.call +
        (auth_ ? " (signed with key " + signing::key_id_text(c_.keys->own->id()) + ")" : ""));
    queue_control(Kind::connect);
}

std::optional<Transmission> Caller::next_transmission() {
    auto t = std::move(queued_);
    queued_.reset();
    return t;
}

void Caller::on_sent(double now) {
    if (state_ == State::done) return;
    if (transmissions_to_send_ > 0) --transmissions_to_send_;
    if (!later_transmissions_.empty()) {
        // The burst goes on at once; the answer comes after its last.
        queued_ = std::move(later_transmissions_.front());
        later_transmissions_.erase(later_transmissions_.begin());
        return;
    }
    // The reply starts within the slack; once its carrier is heard the wait
    // holds while it lasts (on_tick). Only the call's reply is surely at the
    // slowest setting; later ones are at the fastest control setting where
    // the channel carries it, and one at the slowest is heard as a carrier.
    const uint8_t reply_rung = state_ == State::awaiting ? robust_strong_rung : control_rung;
    deadline_ = now + reply_wait(c_.timing, auth_.has_value(), reply_rung);
    // A carrier may hold the wait, but not for ever: noise or another
    // station's long transmission must not hang the session.
    latest_ = now + 3 * reply_wait(c_.timing, auth_.has_value());
    timer_running_ = true;
}

void Caller::on_heard(const Heard &h, double now) {
    (void)now;
    if (h.snr_3k_db) peer_snr_ = h.snr_3k_db;
}

void Caller::on_tick(double now, bool busy) {
    turnaround_.tick(now, busy);
    if (!timer_running_ || state_ == State::done) return;
    // The other station is on the air: its reply may be coming.
    if (busy) deadline_ = std::min(std::max(deadline_, now + 1.0), latest_);
    if (now < deadline_) return;
    timer_running_ = false;
    if (++tries_ >= c_.timing.tries) {
        switch (state_) {
            case State::connecting:
                give_up("no answer to the call from " + c_.to + " after " + std::to_string(tries_) +
                            " tries",
                        now);
                return;
            case State::disconnecting:
                say("disconnect not confirmed by " + c_.to + "; session closed");
                state_ = State::done;
                return;
            default:
                give_up("no answer from " + c_.to + " after " + std::to_string(tries_) +
                            " tries (burst " + std::to_string(burst_number_) + ")",
                        now);
                return;
        }
    }
    switch (state_) {
        case State::connecting:
            say("no answer to the call, calling again (try " + std::to_string(tries_ + 1) + ")");
            queue_control(Kind::connect);
            break;
        case State::disconnecting:
            queue_control(Kind::disconnect);
            break;
        default:
            say("no answer to burst " + std::to_string(burst_number_) + ", polling (try " +
                std::to_string(tries_ + 1) + ")");
            queue_control(Kind::poll);
            break;
    }
}

bool Caller::from_peer(const Frame &f) {
    if (f.to != c_.call || f.from != c_.to || f.session != c_.session) {
        ++refused_.not_for_us;
        say("refused a " + std::string(kind_name(f.kind)) + " from " + f.from + " to " + f.to +
            ": not of this session");
        return false;
    }
    return true;
}

void Caller::on_frame(std::span<const uint8_t> payload, double now, double carrier_since) {
    (void)carrier_since;
    if (!is_link_frame(payload) || state_ == State::done) return;
    const auto f = take_link_frame(payload, c_.call, refused_, log_);
    if (!f || !from_peer(*f) || !authentic(*f, payload)) return;
    switch (f->kind) {
        case Kind::accept:
            if (state_ != State::connecting) return;  // a repeated accept
            if (!valid_rung(f->rung)) {
                ++refused_.out_of_range;
                say("refused an accept naming setting " + std::to_string(f->rung));
                return;
            }
            timer_running_ = false;
            tries_ = 0;
            rung_ = f->rung;
            say("connected to " + c_.to + (auth_ ? ", authenticated" : "") + "; first burst at " +
                ladder()[rung_].name);
            if (files_.empty()) {
                disconnect_after_reply(now);
            } else {
                queue_burst(now);
            }
            return;
        case Kind::answer:
            // One heard between a burst's transmissions went out too early
            // (the listener missed a header): it answers again after the
            // last.
            if (state_ == State::awaiting && transmissions_to_send_ == 0) take_answer(*f, now);
            return;
        case Kind::bye:
            if (state_ != State::disconnecting) return;
            timer_running_ = false;
            say("disconnected from " + c_.to);
            state_ = State::done;
            return;
        case Kind::call_again:
            call_again(now);
            return;
        default:
            ++refused_.out_of_range;
            say("refused a " + std::string(kind_name(f->kind)) + " from " + f->from +
                ": not a listener's frame");
            return;
    }
}

// The listener no longer has the session (it was restarted): call it
// again at once; the files go on from where they were, and the first
// answer shows what the listener kept.
void Caller::call_again(double now) {
    if (state_ == State::disconnecting) {
        timer_running_ = false;
        say(c_.to + " no longer has the session; it is over");
        state_ = State::done;
        return;
    }
    if (state_ != State::awaiting && state_ != State::sending) return;
    if (++recalls_ > c_.timing.tries) {
        give_up(c_.to + " lost the session " + std::to_string(recalls_ - 1) +
                    " times without an answer between",
                now);
        return;
    }
    say(c_.to + " no longer has the session: calling again");
    later_transmissions_.clear();
    transmissions_to_send_ = 0;
    timer_running_ = false;
    tries_ = 0;
    burst_number_ = 0;
    state_ = State::connecting;
    queue_control(Kind::connect);
}

void Caller::take_answer(const Frame &f, double now) {
    const Answer &a = f.answer;
    File &file = files_[current_];
    if (a.burst < burst_number_) return;  // a repeated answer to an earlier burst
    const bool file_matches = a.file == file.out.id() || a.status == Status::not_heard;
    const auto request = a.request.empty()
                             ? std::optional<fileframes::Request>(fileframes::Request{})
                             : fileframes::parse_request(a.request);
    // Checked against the file's numbers, nothing built: a forged request
    // costs no more than a real one.
    const bool fits =
        request && !fileframes::request_misfit(file.out.manifest.geo, *request).has_value();
    if (a.burst != burst_number_ || !file_matches || !valid_rung(a.next_rung) || !fits) {
        ++refused_.out_of_range;
        say("refused an answer with numbers that do not fit the session (burst " +
            std::to_string(a.burst) + ", setting " + std::to_string(a.next_rung) + ")");
        return;
    }
    timer_running_ = false;
    tries_ = 0;
    recalls_ = 0;
    rung_ = a.next_rung;
    burst_clean_ = a.status != Status::not_heard && a.frames_good >= burst_frames_;
    if (!*burst_clean_) lossy_channel_ = true;
    file.needed = a.needed;
    frame_bytes_ += uint64_t{a.frames_good} * (fileframes::block_header + c_.block);
    say("answer to burst " + std::to_string(a.burst) + ": " + status_name(a.status) + ", S/N " +
        snr_text(a.snr_tenths) + ", corrections " + fixed(a.corrections_permille / 10.0, 1) +
        " %, frames " + std::to_string(a.frames_good) + " good " + std::to_string(a.frames_bad) +
        " bad, " + std::to_string(a.needed) + " still needed; next " + ladder()[rung_].name);
    switch (a.status) {
        case Status::complete:
            finish_file(true, "", now);
            next_file_or_disconnect(now);
            return;
        case Status::refused:
            finish_file(false, c_.to + " could not store it", now);
            next_file_or_disconnect(now);
            return;
        case Status::need:
            if (!request->empty()) file.request = *request;
            // The other station needs less than what is left of the first
            // pass: it kept frames from an earlier session. What it asks
            // for is then all there is to send.
            if (!request->empty() && file.cursor < file.first_pass.size() &&
                a.needed < file.first_pass.size() - file.cursor)
                file.cursor = file.first_pass.size();
            // Nothing of the file held at the other end: from the start.
            if (request->empty() && file.cursor >= file.first_pass.size()) file.cursor = 0;
            queue_burst(now);
            return;
        case Status::not_heard:
            queue_burst(now);
            return;
    }
}

std::size_t Caller::fill(std::vector<Bytes> &payloads, std::span<const Bytes> frames,
                         double limit) const {
    std::size_t taken = 0;
    for (const auto &frame : frames) {
        payloads.push_back(frame);
        if (taken > 0 && air_seconds(rung_, payloads) > limit) {
            payloads.pop_back();
            break;
        }
        ++taken;
    }
    return taken;
}

// Frames of the burst about to go out. The session's first burst is a
// probe of a setting chosen from the call alone: it carries only as many
// frames as keep the count of bursts the rest takes at full length, so
// that on a fading channel, which takes most of a block code's probe, as
// little as can be is lost; but enough that a fade shows in what arrives.
std::size_t Caller::first_burst_frames(const std::vector<Bytes> &leading,
                                       std::span<const Bytes> rest, double limit) const {
    if (burst_clean_) return rest.size();
    std::vector<Bytes> scratch = leading;
    const std::size_t first = fill(scratch, rest, limit);
    if (first >= rest.size()) return first;
    scratch = leading;
    const std::size_t full = std::max<std::size_t>(1, fill(scratch, rest, clean_burst_seconds));
    const std::size_t after = rest.size() - first;
    const std::size_t bursts = (after + full - 1) / full;
    const std::size_t fewest = rest.size() > bursts * full ? rest.size() - bursts * full : 0;
    return std::min(first, std::max(fewest, min_probe_frames));
}

void Caller::queue_burst(double now) {
    File &file = files_[current_];
    if (file.started < 0) file.started = now;
    if (first_burst_ < 0) first_burst_ = now;
    const bool first_pass = file.cursor < file.first_pass.size();

    Frame header = control(Kind::burst);
    header.burst = Burst{
        .file = file.out.id(), .number = ++burst_number_, .rung = rung_, .frames = 0, .air_ms = 0};
    // The header as long as the one sent, for the air time it takes.
    std::vector<Bytes> payloads{sealed(header), file.out.manifest_frame};
    if (file.signature) payloads.push_back(*file.signature);
    const std::size_t leading = payloads.size();
    const double limit = !burst_clean_                                 ? first_burst_seconds
                         : lossy_channel_ && !ladder()[rung_].robust() ? lossy_burst_seconds
                                                                       : clean_burst_seconds;
    std::size_t taken = 0;
    std::vector<std::vector<Bytes>> later;
    if (first_pass) {
        const auto rest = std::span(file.first_pass).subspan(file.cursor);
        taken = fill(payloads, rest.first(first_burst_frames(payloads, rest, limit)), limit);
        if (several_transmissions())
            later = later_transmissions(payloads.front(), rest.subspan(taken));
    } else if (file.request) {
        // Only as many repair frames are built as the burst takes.
        for (std::size_t most = first_repair_build;; most *= 2) {
            payloads.resize(leading);
            const auto frames = fileframes::frames_for(file.out, file.content, *file.request,
                                                       c_.repair_margin, most);
            taken = fill(payloads, frames, limit);
            if (taken < frames.size() || frames.size() < most) break;
        }
    } else {
        taken = fill(payloads, file.first_pass, limit);
    }
    // Sealed in the order they go out, each header with the air from its
    // transmission's start to the burst's end.
    later.insert(later.begin(), std::move(payloads));
    std::vector<double> air_after(later.size() + 1, 0);
    for (std::size_t i = later.size(); i-- > 0;) {
        air_after[i] = air_after[i + 1] + air_seconds(rung_, later[i]) +
                       (i + 1 < later.size() ? pause_between_transmissions : 0);
        if (i > 0) taken += later[i].size() - 1;
    }
    header.burst.frames = static_cast<uint16_t>(taken);
    later_transmissions_.clear();
    transmissions_to_send_ = 0;
    for (std::size_t i = 0; i < later.size(); ++i) {
        header.burst.air_ms = static_cast<uint32_t>(std::lround(air_after[i] * 1000));
        later[i].front() = sealed(header);
        if (i > 0) later_transmissions_.push_back(Transmission{rung_, std::move(later[i])});
    }
    payloads = std::move(later.front());
    header.burst.air_ms = static_cast<uint32_t>(std::lround(air_after[0] * 1000));
    if (first_pass) file.cursor += taken;
    burst_frames_ = static_cast<unsigned>(taken) + 1;

    FileReport &r = file.report;
    ++r.bursts;
    if (!first_pass) ++r.repair_bursts;
    r.frames_sent += static_cast<unsigned>(taken);
    ++r.rungs[ladder()[rung_].name];
    const std::size_t transmissions = 1 + later_transmissions_.size();
    say("burst " + std::to_string(burst_number_) + ": " + std::to_string(taken) + " frames of '" +
        escape_controls(r.name) + "' at " + ladder()[rung_].name + ", " +
        fixed(header.burst.air_ms / 1000.0, 1) + " s" +
        (transmissions > 1 ? " in " + std::to_string(transmissions) + " transmissions" : "") +
        (first_pass ? "" : " (repair)"));
    queued_ = Transmission{rung_, std::move(payloads)};
    transmissions_to_send_ = transmissions;
    state_ = State::awaiting;
}

// Whether the next burst may be several transmissions: the last arrived
// whole, and the channel showed no fades, or it did but the burst is at a
// robust rate with room to ride them out. Nearer its limit a fade takes
// whole transmissions, and the answer after three comes too late to step
// down (on poor fading at 6 dB sessions ran 14 % slower so).
bool Caller::several_transmissions() const {
    if (!burst_clean_.value_or(false)) return false;
    if (!lossy_channel_) return true;
    return ladder()[rung_].robust() && peer_snr_ && *peer_snr_ >= fading_room_db;
}

// The transmissions of a burst after its first, each of file frames of the
// first pass (from rest) behind a header like the first's, as long as a
// clean burst.
std::vector<std::vector<Bytes>> Caller::later_transmissions(const Bytes &header,
                                                            std::span<const Bytes> rest) const {
    std::vector<std::vector<Bytes>> out;
    while (!rest.empty() && 1 + out.size() < most_transmissions_per_burst) {
        std::vector<Bytes> t{header};
        rest = rest.subspan(fill(t, rest, clean_burst_seconds));
        out.push_back(std::move(t));
    }
    return out;
}

void Caller::finish_file(bool complete, const std::string &reason, double now) {
    File &file = files_[current_];
    FileReport &r = file.report;
    r.complete = complete;
    r.reason = reason;
    r.seconds = file.started >= 0 ? now - file.started : 0;
    say(report_line(r));
    reports_.push_back(r);
}

void Caller::next_file_or_disconnect(double now) {
    if (++current_ < files_.size()) {
        queue_burst(now);
        return;
    }
    disconnect_after_reply(now);
}

// The disconnect that follows the listener's reply, after a turnaround.
void Caller::disconnect_after_reply(double now) {
    state_ = State::disconnecting;
    turnaround_.hold(now);
    queue_control(Kind::disconnect);
}

void Caller::hang_up(double now) {
    if (state_ == State::done || state_ == State::disconnecting) return;
    const std::string why = "hung up by the operator";
    if (state_ == State::connecting || state_ == State::idle) {
        give_up(why, now);
        return;
    }
    failure_ = why;
    say(why);
    for (; current_ < files_.size(); ++current_) finish_file(false, why, now);
    later_transmissions_.clear();
    transmissions_to_send_ = 0;
    timer_running_ = false;
    tries_ = 0;
    state_ = State::disconnecting;
    queue_control(Kind::disconnect);
}

LinkStatus Caller::status() const {
    using Activity = LinkStatus::Activity;
    LinkStatus s;
    s.caller = true;
    s.peer = c_.to;
    s.session = c_.session;
    switch (state_) {
        case State::idle:
            s.activity = Activity::idle;
            break;
        case State::connecting:
            s.activity = Activity::calling;
            break;
        case State::sending:
        case State::awaiting:
            s.activity = timer_running_ ? Activity::awaiting_answer : Activity::sending;
            break;
        case State::disconnecting:
            s.activity = Activity::disconnecting;
            break;
        case State::done:
            s.activity = Activity::done;
            break;
    }
    // Between a reply and our next transmission the turn is ours; once it
    // has gone out, the wait for the answer is theirs.
    if (state_ != State::idle && state_ != State::done)
        s.turn = timer_running_ ? LinkStatus::Turn::theirs : LinkStatus::Turn::ours;
    s.burst = burst_number_;
    s.rung = rung_;
    s.frame_bytes = frame_bytes_;
    s.first_burst = first_burst_;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const File &f = files_[i];
        LinkStatus::File out;
        out.name = f.report.name;
        out.bytes = f.report.bytes;
        if (i < reports_.size()) {
            const FileReport &r = reports_[i];
            out.state =
                r.complete ? LinkStatus::File::State::complete : LinkStatus::File::State::given_up;
            out.reason = r.reason;
            out.net_bps = r.net_bps();
        } else if (i == current_ && f.started >= 0) {
            out.state = LinkStatus::File::State::moving;
            out.needed = f.needed;
        }
        s.files.push_back(std::move(out));
    }
    return s;
}

void Caller::give_up(const std::string &why, double now) {
    failure_ = why;
    say("given up: " + why);
    for (; current_ < files_.size(); ++current_) finish_file(false, why, now);
    queued_.reset();
    later_transmissions_.clear();
    transmissions_to_send_ = 0;
    state_ = State::done;
}

}  // namespace chorus::arq
