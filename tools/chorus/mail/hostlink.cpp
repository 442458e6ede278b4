/*
 * Joins a client's command and data streams to one end of a radio link. Command lines go to the
 * host interface, whose replies gather in command_out_ and whose requests are carried out on the
 * StreamEnd; data payloads go straight to the StreamEnd. Its handlers turn link events into
 * command lines and collect received bytes. Those bytes, and the lines that end a link, are held
 * until on_tick() lets them out in order. Times are seconds given by the caller, and now_ keeps
 * the latest for the handlers.
 */
#include "mail/hostlink.h"

#include <algorithm>

namespace chorus::mail {

namespace {

// The gap the client needs between a notice on one connection and data on
// the other to see them in order.
constexpr double order_gap = 0.3;
// A carrier shorter than this is not a busy channel worth a notice; a
// clear channel is reported once it has been clear this long.
constexpr double busy_after = 1.0, clear_after = 1.0;
// The station keys up over a carrier that lasts longer than this; a client
// told BUSY would wait for it for ever.
constexpr double longest_busy = 20;

}  // namespace

HostLink::HostLink(HostLinkOptions options, arq::LinkLog log)
    : o_(std::move(options)), log_(std::move(log)), host_(o_.version) {}

HostLink::~HostLink() = default;

void HostLink::make_end() {
    const std::string &call = host_.settings().mycall;
    if (call.empty() || call == end_call_) return;
    // An end that is not idle keeps its old call sign. take_line() comes here after every command
    // line, so the change is taken up by the first one after the link is over.
    if (end_ && end_->phase() != arq::StreamEnd::Phase::idle) return;
    arq::StreamOptions s;
    s.call = call;
    s.timing = o_.timing;
    // Asks host_ each time instead of keeping an answer, so later changes to its settings count,
    // even after host_gone() has replaced its contents.
    s.answers = [this](const std::string &to) { return host_.answers_calls_to(to); };
    arq::StreamHandlers h;
    h.linked = [this](const std::string &remote, const std::string &local, bool holding) {
        release_previous_link();
        lines(host_.linked({.remote_call = remote,
                            .local_call = local,
                            .bandwidth_hz = o_.bandwidth_hz,
                            .sending_first = holding}));
        linked_at_ = now_;
    };
    h.turn = [this](bool holding) { lines(host_.turn_changed(holding)); };
    h.received = [this] {
        const auto bytes = end_->take_received();
        data_held_.insert(data_held_.end(), bytes.begin(), bytes.end());
    };
    h.unconfirmed = [this](std::size_t n) {
        lines(host_.queue_changed(n));
        // Sets the time for a second report of the empty queue, one second on; release_held()
        // makes it.
        if (n == 0) buffer_zero_at_ = now_ + 1;
    };
    h.ended = [this](const std::string &why) {
        if (log_) log_("link ended: " + why);
        // Kept apart from command_out_, so that the client can get the last received data before
        // it reads that the link is over.
        const auto more = host_.link_ended();
        ended_held_.insert(ended_held_.end(), more.begin(), more.end());
    };
    end_ = std::make_unique<arq::StreamEnd>(std::move(s), std::move(h), log_);
    end_call_ = call;
}

void HostLink::lines(const hostif::Lines &more) {
    for (const auto &l : more) command_out_ += l;
}

void HostLink::command_bytes(std::string_view bytes, double now) {
    now_ = now;
    line_reader_.feed(bytes, [&](const hostif::CommandLine &line) { take_line(line, now); });
}

void HostLink::take_line(const hostif::CommandLine &line, double now) {
    const hostif::Response r = host_.on_command_line(line);
    // The reply is queued before the request is carried out, so lines caused by the request follow
    // it. make_end() stands between them because this line may have set the call sign that the
    // request needs.
    lines(r.lines);
    make_end();
    if (r.request) carry_out(*r.request, now);
}

void HostLink::carry_out(const hostif::LinkRequest &request, double now) {
    using Kind = hostif::LinkRequest::Kind;
    if (!end_) return;
    // Set before every request, so a time-out changed since the last one takes effect.
    end_->set_idle_timeout(host_.settings().arq_timeout_s);
    switch (request.kind) {
        case Kind::call:
            if (!end_->call(request.call.target, request.call.repeats, o_.session_number(), now)) {
                if (log_) log_("cannot call " + request.call.target);
                // A refused call is reported with the lines of an ended link, put out at once and
                // not held.
                lines(host_.link_ended());
            }
            return;
        case Kind::disconnect:
        case Kind::close_host:
            // Queued before disconnect(), so that the closing lines come ahead of those for the
            // end of the link.
            if (end_->phase() == arq::StreamEnd::Phase::linked) lines(host_.link_closing());
            end_->disconnect(now);
            return;
        case Kind::abort:
            end_->abort(now);
            return;
        case Kind::send_id:
            end_->identify();
            return;
    }
}

void HostLink::data_bytes(std::span<const uint8_t> bytes, double now) {
    now_ = now;
    data_reader_.feed(bytes, {.on_payload = [this](std::span<const uint8_t> p) { take_payload(p); },
                              .on_oversized =
                                  [this](std::size_t n) {
                                      if (log_)
                                          log_("skipped a data frame of " + std::to_string(n) +
                                               " bytes from the client");
                                  }});
}

void HostLink::take_payload(std::span<const uint8_t> payload) {
    const bool linked = end_ && end_->phase() == arq::StreamEnd::Phase::linked;
    // The condition does the sending: send() is reached only with a payload and a link. log_ is
    // tested last, so the bytes are sent even when no log is set.
    if (!payload.empty() && (!linked || !end_->send(payload)) && log_)
        log_("dropped " + std::to_string(payload.size()) + " bytes from the client: no link");
    // Every frame is answered: the client waits for a BUFFER before it
    // writes again.
    lines(host_.queue_changed(end_ ? end_->unconfirmed() : 0));
}

void HostLink::host_gone(double now) {
    // Done before the clearing below, so that lines or data added by the handlers during the call
    // are thrown away too. end_ itself is kept, and later ticks still drive it.
    if (end_ && end_->phase() != arq::StreamEnd::Phase::idle) end_->disconnect(now);
    host_ = hostif::HostInterface(o_.version);
    line_reader_ = hostif::CommandLineReader();
    data_reader_ = hostif::HostDataReader();
    command_out_.clear();
    data_out_.clear();
    data_held_.clear();
    ended_held_.clear();
    busy_shown_ = false;
}

std::string HostLink::take_command_output() {
    std::string out;
    out.swap(command_out_);
    return out;
}

std::vector<uint8_t> HostLink::take_data_output() {
    std::vector<uint8_t> out;
    out.swap(data_out_);
    return out;
}

bool HostLink::has_output() const {
    return !command_out_.empty() || !data_out_.empty();
}

void HostLink::keyed(bool on) {
    lines(host_.ptt_changed(on));
}

void HostLink::release_held(double now) {
    // With the link up at 10.0 s, data is let out from 10.3 s on. If the last of it goes at 12.0
    // s, the lines for the end wait until 12.3 s.
    if (!data_held_.empty() && now >= linked_at_ + order_gap) {
        release_data();
        last_data_at_ = now;
    }
    if (!ended_held_.empty() && data_held_.empty() && now >= last_data_at_ + order_gap) {
        for (const auto &l : ended_held_) command_out_ += l;
        ended_held_.clear();
    }
    if (buffer_zero_at_ >= 0 && now >= buffer_zero_at_) {
        buffer_zero_at_ = -1;
        // Checked again, because in that second the link may have ended or the client may have
        // queued more, and a zero would be wrong.
        if (end_ && end_->phase() == arq::StreamEnd::Phase::linked && end_->unconfirmed() == 0)
            lines(host_.queue_changed(0));
    }
}

void HostLink::release_data() {
    // Bytes held from several receptions are encoded together, in the order they came.
    const auto frames = hostif::encode_to_host(hostif::DataTag::arq, data_held_);
    data_out_.insert(data_out_.end(), frames.begin(), frames.end());
    data_held_.clear();
}

// A link that comes up while the end of the one before is still held
// back: that end goes first, or the client would take it for the new
// link's.
void HostLink::release_previous_link() {
    // Data still goes before the end lines, but without the gap, since the new link's lines are
    // added right after this.
    if (!data_held_.empty()) release_data();
    for (const auto &l : ended_held_) command_out_ += l;
    ended_held_.clear();
}

// BUSY is for the client's wait for a clear channel before it calls: shown
// between links only, and never longer than the station itself would wait.
void HostLink::watch_busy(double now, bool busy) {
    if (!hostif::is_idle(host_.state())) {
        // Both clocks restart after a link. busy_shown_ is left as it is, so a BUSY still showing
        // is withdrawn by a later idle tick.
        busy_since_ = clear_since_ = -1;
        return;
    }
    if (busy) {
        clear_since_ = -1;
        if (busy_since_ < 0) busy_since_ = now;
    } else {
        busy_since_ = -1;
        if (clear_since_ < 0) clear_since_ = now;
    }
    // A carrier from 5.0 s is shown at 6.0 s and withdrawn at 25.0 s even if it goes on. If it
    // stops at 8.0 s, the notice is withdrawn at 9.0 s, after one clear second.
    const bool show = busy && now - busy_since_ >= busy_after && now - busy_since_ < longest_busy;
    if (show && !busy_shown_) {
        busy_shown_ = true;
        lines(host_.busy_changed(true));
    } else if (busy_shown_ && !show && (busy || now - clear_since_ >= clear_after)) {
        busy_shown_ = false;
        lines(host_.busy_changed(false));
    }
}

void HostLink::on_frame(std::span<const uint8_t> payload, double now, double carrier_since) {
    // Set before the call, because the handlers for a new link and for the queue take their times
    // from now_.
    now_ = now;
    if (end_) end_->on_frame(payload, now, carrier_since);
}

void HostLink::on_heard(const arq::Heard &h, double now) {
    now_ = now;
    if (end_) end_->on_heard(h, now);
}

void HostLink::on_tick(double now, bool busy) {
    now_ = now;
    // The end runs first: its handlers may start or end a link or bring in data, and the two calls
    // after it then work on the new state.
    if (end_) end_->on_tick(now, busy);
    watch_busy(now, busy);
    release_held(now);
}

void HostLink::on_sent(double now) {
    now_ = now;
    if (end_) end_->on_sent(now);
}

std::optional<arq::Transmission> HostLink::next_transmission() {
    return end_ ? end_->next_transmission() : std::nullopt;
}

arq::LinkStatus HostLink::status() const {
    // Until a call sign is set there is no end, and a default status stands in.
    return end_ ? end_->status() : arq::LinkStatus{};
}

bool HostLink::wants_to_transmit() const {
    return end_ && end_->wants_to_transmit();
}

}  // namespace chorus::mail
