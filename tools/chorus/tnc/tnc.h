// The TNC: frames from KISS clients go out as HDLC frames through the
// modem; frames received intact go to every client.
//
// Channel access is what a half-duplex radio network expects of a TNC:
// it does not key up while the demodulator reports a carrier; when the
// channel is clear it transmits with probability p = (P + 1) / 256 and
// otherwise waits one slot time and looks again; and everything queued by
// the time it keys up goes out in that one transmission, so a burst of
// frames pays the key-up delay and the modem's preamble once.
#ifndef CHORUS_TOOLS_TNC_H
#define CHORUS_TOOLS_TNC_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "keying/ptt.h"

namespace chorus {

// The KISS parameters, settable by clients at any time. Times in ms.
struct ChannelAccessOptions {
    int txdelay_ms = default_txdelay_ms;  // keyed, before the audio starts
    int persistence = 63;                 // P: p = (P + 1) / 256
    int slottime_ms = 100;                // wait between two looks at a busy channel
    int txtail_ms = default_txtail_ms;    // keyed, after the audio ends
    bool fullduplex = false;
};

// Sets one parameter from a KISS command (values in 10 ms units where the
// protocol says so). Returns false for commands that set nothing here.
bool apply_kiss_param(ChannelAccessOptions &p, uint8_t command, uint8_t value);

using FrameBatch = std::vector<std::vector<uint8_t>>;

class ChannelAccess {
public:
    struct Handlers {
        std::function<bool()> carrier;                // the demodulator hears one
        std::function<void(FrameBatch &&)> transmit;  // keys, sends, releases
    };

    // Frames waiting beyond this are refused: a client cannot make the TNC
    // hold the channel for ever.
    static constexpr std::size_t max_queue = 64;
    // One transmission carries at most this many payload bytes (and at
    // least one frame): about 7 s at 2500 bit/s, so other stations get the
    // channel back.
    static constexpr std::size_t max_batch_bytes = 2048;

    ChannelAccess(Handlers hooks, uint32_t seed);

    // Thread-safe. Returns false if the queue is full (the frame is dropped).
    bool enqueue(std::vector<uint8_t> frame);
    void set_param(uint8_t command, uint8_t value);
    ChannelAccessOptions params() const;
    std::size_t queued() const;  // frames waiting to go out

    // Runs until stop is set (then wake() to return promptly). Frames still
    // queued at that point are dropped.
    void run(const std::atomic<bool> &stop);
    void wake();

    uint64_t transmissions() const { return transmissions_; }
    uint64_t deferrals() const { return deferrals_; }

private:
    FrameBatch take_batch();

    Handlers handlers_;
    std::minstd_rand rng_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> queue_;
    ChannelAccessOptions params_;
    std::atomic<uint64_t> transmissions_{0};
    std::atomic<uint64_t> deferrals_{0};
};

}  // namespace chorus

#endif
