// The displays a live station runs, as its options ask: the station page
// (with its sender when the page may send) and the terminal's tuning line,
// all fed through one list of observers.
#ifndef CHORUS_TOOLS_STATIONDISPLAYS_H
#define CHORUS_TOOLS_STATIONDISPLAYS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "keying/ptt.h"

#include "app/stationcli.h"
#include "session/stationobserver.h"
#include "station/stationpage.h"
#include "station/stationsender.h"
#include "station/tuningline.h"

namespace chorus {

class StationDisplays {
public:
    StationDisplays(const Plugin &plugin, const DisplayOptions &options,
                    const KeyingOptions &keying, const ModemParams &tx_params,
                    const ModemSettings &rx, std::string folder);
    ~StationDisplays();
    StationDisplays(const StationDisplays &) = delete;
    StationDisplays &operator=(const StationDisplays &) = delete;

    // Starts the page and the tuning line for audio at rate; a page that may
    // send plays on send_device.
    void open(unsigned rate, const std::string &send_device);
    bool active() const { return !observers_.empty(); }
    // The tuning line holds the terminal's bottom line (level included):
    // nothing else may draw in place there.
    bool holds_terminal() const { return tuning_ != nullptr; }
    // The source, showing what it reads to every display.
    std::unique_ptr<AudioSource> observe(std::unique_ptr<AudioSource> source);
    StationObserver &observers() { return observers_; }

private:
    const Plugin &plugin_;
    DisplayOptions options_;
    KeyingOptions keying_;
    ModemParams tx_params_;
    ModemSettings rx_;
    std::string folder_;

    ObserverList observers_;
    std::unique_ptr<StationPage> page_;
    std::unique_ptr<TuningLine> tuning_;
    std::unique_ptr<AudioSink> sink_;
    std::unique_ptr<Ptt> ptt_;
    std::unique_ptr<PageSender> sender_;
    // The page's threads and the sender's reach each other through these,
    // set once each is up.
    std::atomic<StationPage *> page_ready_{nullptr};
    std::mutex sender_mutex_;  // the page's threads against the sender's end
    PageSender *sender_ready_ = nullptr;
};

}  // namespace chorus

#endif
