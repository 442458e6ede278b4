// Two stations of an ARQ session on a simulated air, in memory and faster
// than real time: each station's transmissions pass through its own
// channel simulator (channel.h) into the other station's modem, with the
// real plug-in at both ends. Time is the audio's: seconds since the start.
//
// Half duplex as on a radio: a station hears nothing while it transmits,
// and waits for a clear channel before it keys up.
#ifndef CHORUS_TOOLS_ARQSIM_H
#define CHORUS_TOOLS_ARQSIM_H

#include <functional>

#include "arq/arqlink.h"
#include "audio/channel.h"
#include "modem/plugin.h"

namespace chorus::arq {

struct SimulatedAirOptions {
    ChannelOptions channel;  // rate and signal_power are set by simulate()
    unsigned rate = 8000;
    double txdelay = 0.15;  // silence keyed before each transmission
    double limit = 3600;    // seconds of air at most
    double max_defer = 20;  // longest wait for a clear channel
    // Seconds from which the path carries nothing (a path that goes
    // silent); negative for never.
    double silent_from = -1;
    // Told the time after every step (for a log's time stamps); may be empty.
    std::function<void(double now)> clock = nullptr;
};

struct AirResult {
    double seconds = 0;  // when done() first held, or the limit
    bool done = false;
    unsigned transmissions = 0;
};

// Runs until done() holds (checked after every step) or the limit.
// Throws Error as Transceiver does.
AirResult simulate(const Plugin &plugin, LinkEnd &a, LinkEnd &b, const SimulatedAirOptions &params,
                   const std::function<bool()> &done);

}  // namespace chorus::arq

#endif
