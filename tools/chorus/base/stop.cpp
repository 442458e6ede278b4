/*
 * One flag, set by the signal handler or request_stop() and never cleared here, carries the stop
 * request to the loops that poll it. StopSignalsBlocked works apart from it, on the calling
 * thread's signal mask.
 */
#include "base/stop.h"

#include <pthread.h>
#include <atomic>

#include <csignal>

namespace chorus {

namespace {

// Lock-free, so that setting it from a signal handler is safe.
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) {
    stop_flag.store(true);
}

}  // namespace

void install_stop_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() {
    return stop_flag.load();
}

void request_stop() {
    stop_flag.store(true);
}

StopSignalsBlocked::StopSignalsBlocked() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    // old_ is filled in only on success, so unblock() restores it only then.
    blocked_ = pthread_sigmask(SIG_BLOCK, &s, &old_) == 0;
}

void StopSignalsBlocked::unblock() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    blocked_ = false;
}

}  // namespace chorus
