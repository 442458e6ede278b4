// An ARQ session's end on live audio: what `chorus arq` runs once its
// devices are open. A receive thread feeds the captured audio to the
// station's modem bank (arqtransceiver.h) and hands what it hears to the link
// machine; the caller's thread keeps the machine's time, and when the
// machine asks for a transmission waits for a clear channel, keys the
// transmitter and plays it.
#ifndef CHORUS_TOOLS_ARQSTATION_H
#define CHORUS_TOOLS_ARQSTATION_H

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "arq/arqlink.h"
#include "audio/audio.h"
#include "keying/ptt.h"
#include "modem/plugin.h"
#include "session/stationobserver.h"

namespace chorus::arq {

struct StationRadio {
    AudioSource &source;
    AudioSink &sink;
    Ptt &ptt;
    std::chrono::milliseconds txdelay{default_txdelay_ms};
    std::chrono::milliseconds txtail{default_txtail_ms};
    // Longest wait for a clear channel before keying anyway: a carrier
    // that never ends (a stuck transmitter, a tone) cannot hold a session.
    double max_defer = 20;
    // Displays: the carrier's events and the session's state.
    StationObserver *observer = nullptr;
};

// The session as displays show it, at time now of the machine's clock.
SessionView session_view(const LinkStatus &s, double now);

class Station {
public:
    // log gets every line of the machine and of the station, stamped.
    Station(const Plugin &plugin, const StationRadio &links,
            std::function<void(const std::string &)> log);
    ~Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // Seconds since the station started: the machines' clock.
    double now() const;
    // Runs end until done() holds or a stop request; done() and
    // between() are called with the machine's lock held. between() runs
    // once a step, for an owner that changes the machine under way.
    // Throws the receive thread's error, if any.
    void run(LinkEnd &end, const std::function<bool()> &done,
             const std::function<void()> &between = nullptr);
    // The lock that guards the machine while run() runs.
    std::mutex &lock() { return mutex_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::mutex mutex_;
};

}  // namespace chorus::arq

#endif
