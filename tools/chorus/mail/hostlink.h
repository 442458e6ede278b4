// A mail client's station: the host interface (hostif/) driving a stream
// link (arq/arqstream.h). Command lines and data frames from the client go
// in; the lines and frames it is to get come out, to be written by the
// server (hostserver.h). It is the LinkEnd the station runs, so the radio's
// frames and time reach the stream link through it.
//
// Not thread-safe: the station's lock guards it, as it guards every end.
#ifndef CHORUS_TOOLS_MAIL_HOSTLINK_H
#define CHORUS_TOOLS_MAIL_HOSTLINK_H

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arq/arqstream.h"
#include "hostif/commandline.h"
#include "hostif/dataframe.h"
#include "hostif/hostinterface.h"

namespace chorus::mail {

struct HostLinkOptions {
    std::string version;  // VERSION's answer
    arq::LinkTiming timing;
    // The width of the signal, for CONNECTED.
    int bandwidth_hz = 0;
    // A fresh session number for each call.
    std::function<uint16_t()> session_number;
};

class HostLink final : public arq::LinkEnd {
public:
    HostLink(HostLinkOptions options, arq::LinkLog log);
    ~HostLink() override;

    // From the client: bytes of the command connection and of the data
    // connection, as they come.
    void command_bytes(std::string_view bytes, double now);
    void data_bytes(std::span<const uint8_t> bytes, double now);
    // The client's command connection closed: its link ends in order, its
    // settings are forgotten, calls are no longer answered.
    void host_gone(double now);

    // For the client: what is ready to go on each connection.
    std::string take_command_output();
    std::vector<uint8_t> take_data_output();
    bool has_output() const;

    // The transmitter keyed or released.
    void keyed(bool on);

    void on_frame(std::span<const uint8_t> payload, double now, double carrier_since) override;
    void on_heard(const arq::Heard &h, double now) override;
    void on_tick(double now, bool busy) override;
    void on_sent(double now) override;
    std::optional<arq::Transmission> next_transmission() override;
    bool wants_to_transmit() const override;
    arq::LinkStatus status() const override;

    const hostif::HostInterface &host() const { return host_; }
    const arq::StreamEnd *stream() const { return end_.get(); }

private:
    void take_line(const hostif::CommandLine &line, double now);
    void carry_out(const hostif::LinkRequest &request, double now);
    void take_payload(std::span<const uint8_t> payload);
    void make_end();
    void lines(const hostif::Lines &more);
    void release_held(double now);
    void release_previous_link();
    void release_data();
    void watch_busy(double now, bool busy);

    HostLinkOptions o_;
    arq::LinkLog log_;
    hostif::HostInterface host_;
    hostif::CommandLineReader line_reader_;
    hostif::HostDataReader data_reader_;
    std::unique_ptr<arq::StreamEnd> end_;
    std::string end_call_;  // the call end_ was made for
    double now_ = 0;

    std::string command_out_;
    std::vector<uint8_t> data_out_;
    // Held back so that the client's two connections, which it reads
    // apart, keep their order: data only after CONNECTED has had time to
    // be read, the end of a link only after the last data.
    std::vector<uint8_t> data_held_;
    std::vector<std::string> ended_held_;
    double linked_at_ = -1e9;
    double last_data_at_ = -1e9;
    // BUFFER 0 said once more a second after the first: a client can miss
    // one that comes right after the figure before it.
    double buffer_zero_at_ = -1;
    bool busy_shown_ = false;
    double busy_since_ = -1, clear_since_ = -1;
};

}  // namespace chorus::mail

#endif
