/*
 * Answers the host's commands and turns link events into notices, both around one shared
 * LinkState. A command line is parsed, then on_command() answers it on the spot or passes it to a
 * handler for identity, options, calling or closing. Nothing here acts on the link itself: a
 * Response may carry a LinkRequest, and the caller reports the outcome through the event
 * functions. Events that move the link check the state first and return no lines when they do not
 * fit it.
 */
#include "hostif/hostinterface.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "hostif/commandparser.h"
#include "hostif/replyformat.h"

namespace chorus::hostif {
namespace {

Response answer(std::string line) {
    return Response{{std::move(line)}, std::nullopt};
}

Response answer(std::string line, LinkRequest::Kind kind) {
    return Response{{std::move(line)}, LinkRequest{kind, {}}};
}

Response fault(std::string_view reason) {
    return answer(fault_line(reason));
}

// The value a setting command sets, when it has one.
template <typename T>
const T *new_value(const Command &command) {
    // Null when the argument holds another type, which the callers treat as a query. The pointer
    // leads into the command and must not outlive it.
    return std::get_if<T>(&command.argument);
}

// Sets a boolean option when the command carries a value, and answers with
// the option's value either way.
Response set_or_show(const Command &command, bool &option) {
    // The option is written before it is shown, so the echo carries the new value, and a query
    // leaves it untouched.
    if (const bool *value = new_value<bool>(command)) option = *value;
    return answer(value_line(wire_name(command.name), boolean_text(option)));
}

}  // namespace

// A line that was too long is refused before parsing, since its text cannot be taken as a whole
// command. A parser refusal becomes a FAULT with the parser's reason.
Response HostInterface::on_command_line(const CommandLine &line) {
    if (line.too_long) return fault("command line too long");
    const ParsedLine parsed = parse_command(line.text);
    if (const Refusal *refusal = std::get_if<Refusal>(&parsed)) return fault(refusal->reason);
    return on_command(std::get<Command>(parsed));
}

Response HostInterface::on_command(const Command &command) {
    switch (command.name) {
        case CommandName::initialize:
            return answer(bare_line("INITIALIZE"));
        case CommandName::version:
            return answer(value_line("VERSION", version_));
        case CommandName::mycall:
        case CommandName::myaux:
        case CommandName::gridsquare:
            return on_identity(command);
        case CommandName::arq_call:
            if (const auto *call = new_value<CallRequest>(command)) return on_call(*call);
            return fault("ARQCALL takes a call sign and a count");
        case CommandName::disconnect:
            return on_disconnect();
        case CommandName::abort:
            // With no link and no call there is nothing to abort, so the host gets its echo and
            // the link gets no request. Otherwise the state stays as it is until link_ended()
            // reports the end.
            if (is_idle(state_)) return answer(bare_line("ABORT"));
            return answer(bare_line("ABORT"), LinkRequest::Kind::abort);
        case CommandName::state:
            return answer(state_line(state_));
        case CommandName::buffer:
            return answer(buffer_line(queued_bytes_));
        case CommandName::send_id:
            return on_send_id();
        case CommandName::close:
            return answer(bare_line("CLOSE"), LinkRequest::Kind::close_host);
        // Everything not handled above is an option; on_option() has the final default, which
        // answers with a FAULT, so no command goes unanswered.
        default:
            return on_option(command);
    }
}

Response HostInterface::on_identity(const Command &command) {
    // The calls and locator go out in identification while a link is up;
    // they change between links only.
    if (command.has_value() && !is_idle(state_)) return refuse_in_state();
    const std::string_view word = wire_name(command.name);
    switch (command.name) {
        case CommandName::mycall:
            if (const auto *call = new_value<std::string>(command)) settings_.mycall = *call;
            // Checked after the assignment, so this is reached by a query made before any call
            // sign was set. A FAULT is used here, while the other two settings show an empty value
            // as NONE.
            if (settings_.mycall.empty()) return fault("MYCALL is not set");
            return answer(value_line(word, settings_.mycall));
        case CommandName::myaux:
            if (const auto *calls = new_value<std::vector<std::string>>(command)) {
                settings_.aux_calls = *calls;
            }
            return answer(value_line(word, callsign_list_text(settings_.aux_calls)));
        default:
            if (const auto *grid = new_value<std::string>(command)) settings_.gridsquare = *grid;
            return answer(value_line(word, settings_.gridsquare));
    }
}

// Options may be changed in any link state, unlike the identity settings. Each case stores a value
// if there is one and then answers from settings_, so a set and a query give the same form of
// line.
Response HostInterface::on_option(const Command &command) {
    const std::string_view word = wire_name(command.name);
    switch (command.name) {
        case CommandName::arq_bandwidth:
            if (const auto *bandwidth = new_value<Bandwidth>(command)) {
                settings_.arq_bandwidth = *bandwidth;
            }
            return answer(value_line(word, bandwidth_text(settings_.arq_bandwidth)));
        case CommandName::arq_timeout:
            if (const int *seconds = new_value<int>(command)) settings_.arq_timeout_s = *seconds;
            return answer(value_line(word, std::to_string(settings_.arq_timeout_s)));
        case CommandName::protocol_mode: {
            const auto *mode = new_value<ProtocolMode>(command);
            // Only a request for FEC is refused. A query and a request for ARQ both get
            // "PROTOCOLMODE ARQ", and nothing is stored.
            if (mode != nullptr && *mode == ProtocolMode::fec) {
                return fault("PROTOCOLMODE FEC is not available");
            }
            return answer(value_line(word, "ARQ"));
        }
        case CommandName::listen: {
            Response response = set_or_show(command, settings_.listen);
            // Idle has two forms, and LISTEN picks between them at once. During a call or link
            // state_ must stay as it is; the new setting then takes effect when link_ended() asks
            // idle_state().
            if (is_idle(state_)) state_ = idle_state();
            return response;
        }
        case CommandName::cwid:
            return set_or_show(command, settings_.cwid);
        case CommandName::autobreak:
            return set_or_show(command, settings_.autobreak);
        case CommandName::codec:
            return set_or_show(command, settings_.codec);
        default:
            return fault("unknown command");
    }
}

Response HostInterface::on_call(const CallRequest &call) {
    if (!is_idle(state_)) return refuse_in_state();
    if (settings_.mycall.empty()) return fault("MYCALL is not set");
    // The state moves before the link has done anything, so a second ARQCALL is refused and
    // linked() can tell our own call from an incoming one. The host gets the ARQCALL echo first,
    // then NEWSTATE CONNECTING.
    state_ = LinkState::connecting;
    Response response{{value_line("ARQCALL", call.target + " " + std::to_string(call.repeats)),
                       newstate_line(state_)},
                      LinkRequest{LinkRequest::Kind::call, call}};
    return response;
}

Response HostInterface::on_disconnect() {
    // When idle, the state is restated: a host that closes a link it
    // already saw end waits for DISC before it goes on.
    if (is_idle(state_)) return Response{{bare_line("DISCONNECT"), newstate_line(state_)}, {}};
    // The link is already closing, so the host gets its echo but no second request is made. While
    // connecting or linked the request goes out, and the state changes only when the link reports
    // back.
    if (state_ == LinkState::disconnecting) return answer(bare_line("DISCONNECT"));
    return answer(bare_line("DISCONNECT"), LinkRequest::Kind::disconnect);
}

Response HostInterface::on_send_id() {
    if (!is_idle(state_)) return refuse_in_state();
    return answer(bare_line("SENDID"), LinkRequest::Kind::send_id);
}

Response HostInterface::refuse_in_state() const {
    return fault("not from state " + std::string(state_word(state_)));
}

LinkState HostInterface::idle_state() const {
    return settings_.listen ? LinkState::listening : LinkState::disconnected;
}

// A call is answered only in the listening state, so never during a call or link, even with LISTEN
// on. The match is exact, case included, against MYCALL and then the auxiliary calls.
bool HostInterface::answers_calls_to(std::string_view call) const {
    if (state_ != LinkState::listening) return false;
    if (call == settings_.mycall) return true;
    return std::find(settings_.aux_calls.begin(), settings_.aux_calls.end(), call) !=
           settings_.aux_calls.end();
}

Lines HostInterface::connect_request_heard() {
    if (!is_idle(state_)) return {};
    return {bare_line("PENDING")};
}

Lines HostInterface::connect_request_not_ours() {
    if (!is_idle(state_)) return {};
    return {bare_line("CANCELPENDING")};
}

// Accepted when idle (an incoming link) or connecting (our call was answered); in other states it
// is ignored. An incoming link where the other side sends first gives TARGET, NEWSTATE IRS,
// CONNECTED; an answered call gives no TARGET.
Lines HostInterface::linked(const LinkInfo &link) {
    if (!is_idle(state_) && state_ != LinkState::connecting) return {};
    Lines lines;
    // A host takes a link as incoming only when TARGET came before it.
    if (is_idle(state_)) lines.push_back(target_line(link.local_call));
    state_ = link.sending_first ? LinkState::sending : LinkState::receiving;
    // The count of the previous link must not show up in this one's BUFFER answers.
    queued_bytes_ = 0;
    lines.push_back(newstate_line(state_));
    lines.push_back(connected_line(link.remote_call, link.bandwidth_hz));
    return lines;
}

Lines HostInterface::turn_changed(bool sending) {
    if (!is_linked(state_)) return {};
    const LinkState next = sending ? LinkState::sending : LinkState::receiving;
    // A turn reported twice gives one NEWSTATE.
    if (next == state_) return {};
    state_ = next;
    return {newstate_line(state_)};
}

Lines HostInterface::link_closing() {
    if (!is_linked(state_)) return {};
    state_ = LinkState::disconnecting;
    return {newstate_line(state_)};
}

// Serves both a closed link and a call that failed, since any state that is not idle is accepted.
// A repeated report finds the state idle and gives no second DISCONNECTED.
Lines HostInterface::link_ended() {
    if (is_idle(state_)) return {};
    state_ = idle_state();
    queued_bytes_ = 0;
    return {bare_line("DISCONNECTED"), newstate_line(state_)};
}

Lines HostInterface::queue_changed(std::size_t queued_bytes) {
    queued_bytes_ = queued_bytes;
    return {buffer_line(queued_bytes_)};
}

Lines HostInterface::ptt_changed(bool keyed) {
    return {ptt_line(keyed)};
}

Lines HostInterface::busy_changed(bool busy) {
    // Only changes are passed on; the first report of a free channel gives no line, because busy_
    // starts false.
    if (busy == busy_) return {};
    busy_ = busy;
    return {busy_line(busy_)};
}

}  // namespace chorus::hostif
