// A receiver listening for several settings at once (receivesettings.h):
// one Acquisition per setting, all fed the same audio, seen from outside
// as one receiver.
//
// The plug-in tracks a carrier by its phases alone, whatever the code, so
// demodulators at one bit rate find, lock and lose a carrier at the same
// moments. Their events are merged: a carrier's "found" and "locked", or
// a preamble search's time-out, are passed on once, and a carrier's closing
// report comes when every demodulator is out of reception (but for searches
// begun after the carrier's lock, which are not on it), as the one of the
// setting that decoded most frames (ReceptionReport::setting names it).
// Frames: within one carrier, a payload is delivered as many times as the
// setting that decoded it most often did, so that two settings decoding the
// same frames (or one frame sent twice) deliver neither twice nor too few.
// Each closing report carries the reception's S/N in 3000 Hz, measured from
// the audio (snrmeter.h).
// A robust receiver locks on every transmission it hears and searches it
// for a sync and a header; once a block-code setting decodes frames that
// came after that lock, the transmission is plainly a block-code one and
// the search stops (Receiver::abandon_robust_search).
#ifndef CHORUS_TOOLS_MULTIRECEIVER_H
#define CHORUS_TOOLS_MULTIRECEIVER_H

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "modem/acquisition.h"
#include "modem/modem.h"
#include "modem/snrmeter.h"

namespace chorus {

class MultiReceiver {
public:
    // settings: at least one, the preferred first. Throws
    // Error as Receiver does, std::invalid_argument for none.
    MultiReceiver(const Plugin &plugin, const std::vector<ModemParams> &settings, unsigned rate,
                  Receiver::Handlers handlers, std::size_t max_payload = 1024,
                  AcquisitionOptions options = {});
    ~MultiReceiver();
    MultiReceiver(const MultiReceiver &) = delete;
    MultiReceiver &operator=(const MultiReceiver &) = delete;

    void feed(std::span<const int16_t> samples);
    // Ends the audio as Receiver::finish does; more may be fed afterwards.
    void finish();

    unsigned rate() const { return rate_; }
    double time() const;
    // Good frames delivered (each once) and the bad frames of the settings
    // whose reports were given.
    hdlc::Counts frame_counts() const;
    bool in_reception() const;
    // The clock figures of the setting that decoded most frames.
    std::optional<double> measured_ppm() const { return lead().measured_ppm(); }
    std::optional<DriftMeter::Estimate> clock_estimate() const { return lead().clock_estimate(); }
    double corrected_ppm() const { return lead().corrected_ppm(); }
    const std::vector<ModemParams> &settings() const { return settings_; }

private:
    struct SettingReceiver;

    void on_frame(std::size_t d, std::span<const uint8_t> payload, double t);
    void tell_robust_searches(double t);
    void on_event(std::size_t d, Receiver::Event e, const ReceptionReport &r);
    void on_log(std::size_t d, int level, std::string_view line, double t);
    bool told(double at) const;
    // A setting other than d decoded frames of the carrier in progress.
    bool others_decoded(std::size_t d) const;
    bool any_locked() const;
    // d's reception in progress keeps the carrier open.
    bool holds_carrier(const SettingReceiver &d) const;
    void close_carrier_if_over();
    const Acquisition &lead() const;

    unsigned rate_;
    Receiver::Handlers handlers_;
    std::vector<ModemParams> settings_;
    std::vector<std::unique_ptr<SettingReceiver>> decoders_;
    std::optional<SnrMeter> meter_;

    // The carrier in progress: events passed on, closing reports, and how
    // often each payload was decoded by each setting and delivered.
    bool open_ = false;
    bool found_told_ = false;
    bool locked_told_ = false;
    std::vector<double> told_timeouts_;  // when the searches told of began
    struct Tally {
        std::vector<unsigned> decoded;
        unsigned delivered = 0;
    };
    std::map<std::vector<uint8_t>, Tally> tallies_;
    uint64_t good_ = 0;
    uint64_t bad_ = 0;
    double last_block_frame_ = -1;   // when a block-code setting last decoded one
    double carrier_locked_at_ = -1;  // the first lock on the carrier in progress
    // The last carrier closed: its first lock and when it closed (-1: none).
    struct {
        double locked_at = -1;
        double closed_at = -1;
    } closed_;
};

}  // namespace chorus

#endif
