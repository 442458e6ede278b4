/*
 * Runs a live station's displays by hanging them on one observer list, which observe attaches to
 * an audio source and open hands to the page's sender. open builds the page first, then the sender
 * with its sink and keying, then the tuning line. Page and sender call each other, so each finds
 * the other through a pointer that is null until the other has been built.
 */
#include "app/stationdisplays.h"

#include <unistd.h>

#include "audio/liveaudio.h"

namespace chorus {

namespace {

class ObservedOwnSource final : public AudioSource {
public:
    ObservedOwnSource(std::unique_ptr<AudioSource> inner, StationObserver &observer)
        : inner_(std::move(inner)), observed_(*inner_, observer) {}
    unsigned rate() const override { return observed_.rate(); }
    std::size_t read(int16_t *buf, std::size_t n) override { return observed_.read(buf, n); }
    uint64_t overruns() const override { return observed_.overruns(); }
    uint64_t underruns() const override { return observed_.underruns(); }
    std::string describe() const override { return observed_.describe(); }

private:
    // Declared before observed_, which is built from *inner_: members are initialised in
    // declaration order, so swapping the two would dereference a pointer not yet set.
    std::unique_ptr<AudioSource> inner_;
    ObservedSource observed_;
};

}  // namespace

// plugin is kept by reference and must outlive this object; the other arguments are copied or
// moved in.
StationDisplays::StationDisplays(const Plugin &plugin, const DisplayOptions &options,
                                 const KeyingOptions &keying, const ModemParams &tx_params,
                                 const ModemSettings &rx, std::string folder)
    : plugin_(plugin),
      options_(options),
      keying_(keying),
      tx_params_(tx_params),
      rx_(rx),
      folder_(std::move(folder)) {}

StationDisplays::~StationDisplays() {
    {
        std::lock_guard g(sender_mutex_);
        sender_ready_ = nullptr;
    }
    // Reset here and not left to member destruction: page_ready_ is declared after sender_, so it
    // would be gone before the sender, whose status callback reads it. The lock is released first,
    // so a page thread asking to send is answered "not ready to send" instead of waiting for the
    // sender to end.
    sender_.reset();  // its last status goes to the page
}

void StationDisplays::open(unsigned rate, const std::string &send_device) {
    StationPageOptions::SendFunction send;
    if (options_.web_send)
        send = [this](const std::string &name, std::vector<uint8_t> content) {
            // The page exists before the sender does, so a request may arrive early; it then gets
            // the refusal text.
            std::lock_guard g(sender_mutex_);
            return sender_ready_ ? sender_ready_->enqueue(name, std::move(content))
                                 : std::string("not ready to send");
        };
    page_ = open_station_page(options_, rate, rx_, folder_, send);
    page_ready_ = page_.get();
    observers_.add(page_.get());
    if (page_ && options_.web_send) {
        sink_ = std::make_unique<LiveSink>(options_.send_device.empty() ? send_device
                                                                        : options_.send_device);
        ptt_ = open_ptt_option(keying_.ptt);
        sender_ = std::make_unique<PageSender>(
            plugin_, tx_params_, *sink_, *ptt_, keying_, observers_,
            [this](const std::string &name, std::string_view status, const std::string &detail) {
                if (StationPage *page = page_ready_.load())
                    page->queue_status(name, status, detail);
            });
        // Published only once the sender is fully built; from here the page's requests reach
        // enqueue.
        std::lock_guard g(sender_mutex_);
        sender_ready_ = sender_.get();
    }
    if (!options_.no_tuning && isatty(STDERR_FILENO)) {
        tuning_ = std::make_unique<TuningLine>(rate, rx_);
        observers_.add(tuning_.get());
    }
}

std::unique_ptr<AudioSource> StationDisplays::observe(std::unique_ptr<AudioSource> source) {
    return std::make_unique<ObservedOwnSource>(std::move(source), observers_);
}

}  // namespace chorus
