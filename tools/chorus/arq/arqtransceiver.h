// One station's modem for ARQ sessions: a receiver for every distinct
// receive setting of the ladder, all fed the same audio, so that a burst
// is heard whatever rung it was sent at, and a transmitter per rung.
//
// Times are seconds of the audio fed, as the receivers count them.
#ifndef CHORUS_TOOLS_ARQMODEM_H
#define CHORUS_TOOLS_ARQMODEM_H

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arq/arqlink.h"
#include "modem/acquisition.h"
#include "modem/modem.h"

namespace chorus {
class SnrMeter;
}

namespace chorus::arq {

// The figures of a link report that an answer carries.
Heard heard_from(const ReceptionReport &r);

class Transceiver {
public:
    struct Handlers {
        // A good frame; carrier_since: when its reception's carrier was found.
        std::function<void(std::span<const uint8_t> payload, double t, double carrier_since)> frame;
        // A reception that carried good frames ended.
        std::function<void(const Heard &h, double t)> heard;
        // The receivers' carrier events as one receiver's: found and locked
        // once a carrier, and its end once every receiver has been out of
        // reception for a moment (they tell of one carrier at different
        // times), with the report of the one that decoded most frames.
        std::function<void(Receiver::Event e, const ReceptionReport &r)> event;
    };

    // rx_rate: the capture rate; tx_rate: the playback rate (0: the
    // plug-in's preferred rate at each rung). Throws Error as
    // Receiver and Transmitter do.
    Transceiver(const Plugin &plugin, unsigned rx_rate, unsigned tx_rate, Handlers handlers);
    ~Transceiver();

    void feed(std::span<const int16_t> samples);
    void finish();
    double time() const;
    // Some receiver is in a reception: the channel is busy.
    bool busy() const;

    Transmitter &transmitter(uint8_t rung) { return *tx_.at(rung); }
    // The bytes of a transmission: flags and frames.
    static std::vector<uint8_t> stream(const Transmission &t);

private:
    struct RungReceiver;
    void merge_event(RungReceiver &from, Receiver::Event e, const ReceptionReport &r);
    void close_carrier(bool now);

    Handlers handlers_;
    std::vector<std::unique_ptr<RungReceiver>> rx_;
    // The S/N of every reception in 3000 Hz, for the choice of setting.
    std::unique_ptr<SnrMeter> meter_;
    std::vector<std::unique_ptr<Transmitter>> tx_;
    // The carrier the merged events describe.
    bool carrier_ = false, locked_told_ = false;
    std::optional<std::pair<Receiver::Event, ReceptionReport>> closing_;
    double closing_at_ = 0;  // when the last receiver's end was told
};

}  // namespace chorus::arq

#endif
