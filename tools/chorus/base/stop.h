// A stop request: Ctrl-C or SIGTERM asks the running command to wind down.
// Long loops poll stop_requested() and end cleanly (a receive still writes
// its report, a keyed transmitter is released) instead of dying mid-way.
#ifndef CHORUS_TOOLS_STOP_H
#define CHORUS_TOOLS_STOP_H

#include <csignal>

namespace chorus {

// Makes SIGINT and SIGTERM set the stop request instead of ending the process.
void install_stop_handler();
bool stop_requested();
// Sets the request from within: a fatal error of one thread winds the
// others down the way Ctrl-C would.
void request_stop();

// Keeps SIGINT and SIGTERM away from the threads started while it lives
// (they inherit the block, a sound server's own threads included), so that
// a signal never interrupts a rig exchange or a device write half-way;
// unblock() hands them to the constructing thread alone, whose poll() then
// wakes at once.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked() { unblock(); }
    StopSignalsBlocked(const StopSignalsBlocked &) = delete;
    StopSignalsBlocked &operator=(const StopSignalsBlocked &) = delete;
    void unblock();

private:
    sigset_t old_;
    bool blocked_ = false;
};

}  // namespace chorus

#endif
