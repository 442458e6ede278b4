/*
 * Takes files from callers into a bounded queue and transmits them one at a time on a thread of
 * its own. enqueue() only stores a job and wakes loop(), which pops it and hands it to send() to
 * be framed, planned and modulated. The mutex guards the queue and the stop flag; status callbacks
 * run on the transmit thread without it.
 */
#include "station/stationsender.h"

#include <cstdio>

#include "base/plural.h"
#include "base/stop.h"
#include "delivery/fileframes.h"
#include "session/session.h"

namespace chorus {

namespace {
// Transmissions of at most this long, as chorus send does by default.
constexpr double max_transmission_seconds = 10.0;
}  // namespace

// thread_ is declared last in the class, so every member loop() uses is built before the thread
// starts.
PageSender::PageSender(const Plugin &plugin, const ModemParams &params, AudioSink &sink, Ptt &ptt,
                       const KeyingOptions &keying, StationObserver &observer, Status status)
    : tx_(plugin, params, sink.rate()),
      sink_(sink),
      ptt_(ptt, observer),
      keying_(keying),
      status_(std::move(status)),
      thread_([this] { loop(); }) {}

// Waits for a send in progress to return; jobs still queued are dropped, since loop() tests stop_
// before the queue.
PageSender::~PageSender() {
    {
        std::lock_guard g(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::string PageSender::enqueue(const std::string &name, std::vector<uint8_t> content) {
    {
        std::lock_guard g(mutex_);
        // Counts waiting jobs only: with one already popped and on the air, four more still fit.
        if (queue_.size() >= max_queue)
            return "the send queue is full (" + std::to_string(max_queue) + " files)";
        queue_.push_back({name, std::move(content)});
    }
    wake_.notify_all();
    return "";
}

void PageSender::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock g(mutex_);
            wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the mutex released, so enqueue() doesn't block for the length of a
        // transmission.
        send(job);
    }
}

void PageSender::send(const Job &job) {
    try {
        auto file = fileframes::make_frames(job.content, job.name);
        const SendPlan plan =
            plan_send(file.manifest_frame, file.frames(), tx_.settings(), max_transmission_seconds);
        // Adding 0.5 before the cast rounds to the nearest second: 12.4 gives 12, 12.5 gives 13.
        status_(job.name, "sending",
                counted(plan.transmissions.size(), "transmission") + ", " +
                    std::to_string(static_cast<int>(plan.seconds + 0.5)) + " s");
        std::fprintf(stderr, "page: sending '%s' (%zu bytes, %.0f s on the air)\n",
                     job.name.c_str(), job.content.size(), plan.seconds);
        const OnAir air{ptt_, std::chrono::milliseconds(keying_.txdelay_ms),
                        std::chrono::milliseconds(keying_.txtail_ms)};
        modulate(tx_, plan, sink_, {}, &air);
        status_(job.name, "sent", "");
        std::fprintf(stderr, "page: sent '%s'\n", job.name.c_str());
    } catch (const std::exception &e) {
        // The failure ends this job only; an exception leaving the thread would terminate the
        // program.
        status_(job.name, "failed", e.what());
        std::fprintf(stderr, "page: sending '%s' failed: %s\n", job.name.c_str(), e.what());
    }
}

}  // namespace chorus
