// The TNC side of the host command port, without the sockets: settings
// the host makes, the link state it is shown, and the lines it gets.
//
// Commands go in as lines (from CommandLineReader) and come back as the
// lines to answer with, plus what the command asks of the link (call,
// disconnect, ...). The link reports back through the event functions,
// which return the notices for the host. Every command is answered, by its
// echo or by a FAULT: a host waits for one of the two, without a time
// limit, before it goes on.
#ifndef CHORUS_TOOLS_HOSTIF_HOSTINTERFACE_H
#define CHORUS_TOOLS_HOSTIF_HOSTINTERFACE_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostif/command.h"
#include "hostif/commandline.h"
#include "hostif/linkstate.h"

namespace chorus::hostif {

struct HostSettings {
    std::string mycall;  // empty until the host sets it
    std::vector<std::string> aux_calls;
    std::string gridsquare;
    Bandwidth arq_bandwidth{};
    int arq_timeout_s = 120;
    bool listen = false;  // incoming calls are answered only once the host asks
    bool cwid = false;
    bool autobreak = true;
    bool codec = true;
};

// What a command asks the link to do. The caller does it and reports what
// happens through HostInterface's events.
struct LinkRequest {
    enum class Kind { call, disconnect, abort, send_id, close_host };
    Kind kind{};
    CallRequest call;  // for Kind::call
};

struct Response {
    std::vector<std::string> lines;
    std::optional<LinkRequest> request;
};

// A link that has come up.
struct LinkInfo {
    std::string remote_call;
    std::string local_call;  // MYCALL or the auxiliary call that was called
    int bandwidth_hz = 0;
    bool sending_first = false;
};

using Lines = std::vector<std::string>;

class HostInterface {
public:
    explicit HostInterface(std::string version_text) : version_(std::move(version_text)) {}

    Response on_command_line(const CommandLine &line);
    Response on_command(const Command &command);

    // Events from the link.
    Lines connect_request_heard();     // PENDING: hold off scanning
    Lines connect_request_not_ours();  // CANCELPENDING
    Lines linked(const LinkInfo &link);
    Lines turn_changed(bool sending);
    Lines link_closing();
    Lines link_ended();  // also ends a call that got no answer
    Lines queue_changed(std::size_t queued_bytes);
    Lines ptt_changed(bool keyed);
    Lines busy_changed(bool busy);

    LinkState state() const { return state_; }
    const HostSettings &settings() const { return settings_; }
    std::size_t queued_bytes() const { return queued_bytes_; }
    // Whether an incoming call to this call sign is to be answered now.
    bool answers_calls_to(std::string_view call) const;

private:
    Response on_identity(const Command &command);
    Response on_option(const Command &command);
    Response on_call(const CallRequest &call);
    Response on_disconnect();
    Response on_send_id();
    Response refuse_in_state() const;
    LinkState idle_state() const;

    std::string version_;
    HostSettings settings_;
    LinkState state_ = LinkState::disconnected;
    std::size_t queued_bytes_ = 0;
    bool busy_ = false;
};

}  // namespace chorus::hostif

#endif
