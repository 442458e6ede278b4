// Files handed in by the station page, sent one after another on the
// station's sound device: a small queue and a transmit thread.
#ifndef CHORUS_TOOLS_STATIONSENDER_H
#define CHORUS_TOOLS_STATIONSENDER_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "keying/ptt.h"
#include "modem/modem.h"

#include "session/stationobserver.h"

namespace chorus {

class PageSender {
public:
    static constexpr std::size_t max_queue = 4;
    using Status = std::function<void(const std::string &name, std::string_view status,
                                      const std::string &detail)>;

    // sink and ptt are the station's, owned by the caller; the observer
    // hears the keying. Starts the transmit thread.
    PageSender(const Plugin &plugin, const ModemParams &params, AudioSink &sink, Ptt &ptt,
               const KeyingOptions &keying, StationObserver &observer, Status status);
    ~PageSender();
    PageSender(const PageSender &) = delete;
    PageSender &operator=(const PageSender &) = delete;

    // "" when queued, else why not (queue full).
    std::string enqueue(const std::string &name, std::vector<uint8_t> content);

private:
    struct Job {
        std::string name;
        std::vector<uint8_t> content;
    };
    void loop();
    void send(const Job &job);

    Transmitter tx_;
    AudioSink &sink_;
    ObservedPtt ptt_;
    KeyingOptions keying_;
    Status status_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace chorus

#endif
