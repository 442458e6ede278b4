// A KISS TNC on audio: what `chorus tnc` runs once its devices are open.
//
// Three threads: the caller's serves the KISS clients; a receive thread
// feeds captured audio to the demodulator and hands intact frames to every
// client; a transmit thread runs channel access and, when it may, keys the
// transmitter and plays the queued frames as one transmission. The first
// fatal error of any thread, or a stop request, winds all three down.
#ifndef CHORUS_TOOLS_TNCSTATION_H
#define CHORUS_TOOLS_TNCSTATION_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/audiolevel.h"
#include "base/ratelog.h"
#include "keying/ptt.h"
#include "modem/modem.h"
#include "modem/multireceiver.h"
#include "session/stationobserver.h"
#include "tnc/agwserver.h"
#include "tnc/kissserver.h"
#include "tnc/tnc.h"

namespace chorus {

// The station's ends, opened and owned by the caller.
struct TncRadio {
    AudioSource &source;
    bool paced_source;  // a recording: read no faster than it would play
    AudioSink &sink;
    bool live_sink;  // a sound card: key the transmitter, wait out the delays
    Transmitter &transmitter;
    Ptt &ptt;
};

struct TncStationOptions {
    KissServerOptions server;
    AgwServerOptions agw;  // port 0: no AGW interface
    // The operator named the AGW port. A default port that another program
    // holds (a second TNC on the machine) leaves the TNC without AGW, with
    // a warning, rather than without a start.
    bool agw_port_named = true;
    ChannelAccessOptions access;  // initial channel-access parameters; clients may change them
    bool verbose = false;         // every plug-in line, not only its errors
    // The options that narrowed the settings listened for (a hint when a
    // strong signal decodes with none).
    std::vector<std::string> narrowed_by;
    StationObserver *observer = nullptr;  // displays: packets and carrier events
};

class TncStation {
public:
    // rx_settings: the receiver's modem settings, all listened for at once
    // (receivesettings.h). Throws Error when the receiver or
    // the KISS server cannot be set up.
    TncStation(const Plugin &plugin, const std::vector<ModemParams> &rx_settings,
               const TncRadio &links, const TncStationOptions &settings);
    ~TncStation();
    TncStation(const TncStation &) = delete;
    TncStation &operator=(const TncStation &) = delete;

    const KissServer &server() const { return server_; }
    // The AGW interface, if it was asked for.
    const AgwServer *agw() const { return agw_ ? &*agw_ : nullptr; }

    // Starts the receive and transmit threads. They inherit the caller's
    // signal mask (see StopSignalsBlocked).
    void start();
    // Serves the clients until a stop request or a fatal error, then joins
    // both threads, completes the output and prints the counts. Throws the
    // first fatal error of any thread.
    void serve();

private:
    void receive_loop();
    void agw_loop();
    AgwServer::Handlers agw_hooks();
    void on_frame_received(std::span<const uint8_t> frame);
    void transmit_loop();
    void transmit(FrameBatch &&batch);
    void on_client_frame(const kiss::Frame &f);
    void report_setting(const ReceptionReport &r);
    void fail(const std::string &what);
    void print_counts() const;

    TncRadio links_;
    TncStationOptions settings_;
    RateLimitedLog log_;  // events a client can repeat at will
    KissServer server_;
    MultiReceiver receiver_;
    ChannelAccess channel_;
    std::optional<AgwServer> agw_;
    // The audio of the reception in progress since its start or its last
    // frame: the level each received frame is shown with.
    LevelMeter rx_level_;

    std::atomic<bool> carrier_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> frames_in_{0}, frames_out_{0};
    uint64_t refused_ = 0, other_port_ = 0;
    bool hinted_ = false;

    std::mutex failure_mutex_;
    std::string failure_;
    std::atomic<bool> failed_{false};

    std::thread receive_thread_, transmit_thread_, agw_thread_;
};

}  // namespace chorus

#endif
