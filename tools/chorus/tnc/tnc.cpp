/*
 * Holds frames in a bounded queue and releases them in batches when the channel may be used. run()
 * sleeps until a frame or a stop arrives, tests carrier and chance unless full duplex is set, then
 * hands a batch to the transmit handler. One mutex guards queue and parameters; it is released
 * before either handler runs, so clients can keep queueing during a transmission.
 */
#include "tnc/tnc.h"

#include "tnc/kiss.h"

namespace chorus {

bool apply_kiss_param(ChannelAccessOptions &p, uint8_t command, uint8_t value) {
    switch (command) {
        case kiss::txdelay:
            p.txdelay_ms = value * 10;
            return true;
        case kiss::persistence:
            p.persistence = value;
            return true;
        case kiss::slottime:
            p.slottime_ms = value * 10;
            return true;
        case kiss::txtail:
            p.txtail_ms = value * 10;
            return true;
        case kiss::fullduplex:
            p.fullduplex = value != 0;
            return true;
        default:
            return false;
    }
}

ChannelAccess::ChannelAccess(Handlers hooks, uint32_t seed)
    : handlers_(std::move(hooks)), rng_(seed) {}

bool ChannelAccess::enqueue(std::vector<uint8_t> frame) {
    {
        std::lock_guard g(mutex_);
        if (queue_.size() >= max_queue) return false;
        queue_.push_back(std::move(frame));
    }
    cv_.notify_all();
    return true;
}

void ChannelAccess::set_param(uint8_t command, uint8_t value) {
    std::lock_guard g(mutex_);
    apply_kiss_param(params_, command, value);
}

ChannelAccessOptions ChannelAccess::params() const {
    std::lock_guard g(mutex_);
    return params_;
}

// The caller sets stop without holding the mutex. Passing through the lock first keeps the
// notification from falling between run()'s test of stop and its going to sleep.
void ChannelAccess::wake() {
    { std::lock_guard g(mutex_); }
    cv_.notify_all();
}

std::size_t ChannelAccess::queued() const {
    std::lock_guard g(mutex_);
    return queue_.size();
}

FrameBatch ChannelAccess::take_batch() {
    std::lock_guard g(mutex_);
    FrameBatch batch;
    std::size_t bytes = 0;
    // The first frame is taken whatever its size, so a large one cannot block the queue. After
    // 1500 bytes, a frame of 600 would make 2100 and waits for the next batch.
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front().size() <= max_batch_bytes)) {
        bytes += queue_.front().size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return batch;
}

void ChannelAccess::run(const std::atomic<bool> &stop) {
    for (;;) {
        ChannelAccessOptions p;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stop.load() || !queue_.empty(); });
            if (stop) return;
            p = params_;
        }
        if (!p.fullduplex) {
            // Persistence is drawn only on a clear channel: a busy one is looked
            // at again every slot until it clears.
            const bool busy = handlers_.carrier();
            const auto draw = static_cast<int>(rng_() & 0xFF);
            // With P = 63, draws 0 to 63 out of 0 to 255 go ahead, one in four.
            if (busy || draw > p.persistence) {
                ++deferrals_;
                std::unique_lock lock(mutex_);
                // The predicate ignores the queue, so a newly queued frame does not cut the slot
                // short.
                cv_.wait_for(lock, std::chrono::milliseconds(p.slottime_ms),
                             [&] { return stop.load(); });
                continue;
            }
        }
        FrameBatch batch = take_batch();
        if (batch.empty()) continue;
        handlers_.transmit(std::move(batch));
        ++transmissions_;
    }
}

}  // namespace chorus
