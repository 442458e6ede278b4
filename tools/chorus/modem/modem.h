// In-process wrappers around one modulator and one demodulator instance.
//
// Transmitter: byte streams (already framed, see hdlc.h) in, 16-bit audio
// out, one call per transmission. Receiver: 16-bit audio in, good frames,
// carrier events and a link report per reception out. Both drive the
// plug-in only through the functions that Plugin resolved.
#ifndef CHORUS_TOOLS_MODEM_H
#define CHORUS_TOOLS_MODEM_H

#include <array>
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modem/hdlc.h"
#include "modem/plugin.h"
#include "modem/transmitfilter.h"
#include "modem/waveform.h"
#include "robust/robustframe.h"

namespace chorus {

class Transmitter {
public:
    // rate 0 selects the plug-in's preferred rate. Throws Error
    // when the plug-in cannot create the instance or refuses the rate.
    Transmitter(const Plugin &plugin, const ModemParams &params, unsigned rate = 0);
    ~Transmitter();
    Transmitter(const Transmitter &) = delete;
    Transmitter &operator=(const Transmitter &) = delete;

    unsigned rate() const { return rate_; }
    unsigned preferred_rate() const { return preferred_; }
    const ModemSettings &settings() const { return settings_; }

    // One complete transmission carrying bytes (bits LSB first), from the
    // tune tones to the closing silence, made by the plug-in at its
    // preferred rate and cleaned for the air at rate() (transmitfilter.h).
    // out receives the audio in blocks as it is ready. Returns the number of
    // samples produced.
    uint64_t transmit(std::span<const uint8_t> bytes,
                      const std::function<void(std::span<const int16_t>)> &out);

private:
    static int txread(void *user, unsigned char *buf, int len);

    const Plugin &plugin_;
    modstate *state_ = nullptr;
    unsigned rate_ = 0;
    unsigned preferred_ = 0;
    ModemSettings settings_;
    std::span<const uint8_t> pending_;
    std::size_t next_ = 0;
    const robust::Rate *robust_ = nullptr;
    std::optional<TransmitFilter> filter_;
};

// A signal-to-noise figure as the demodulator reports it: a measured value,
// or one of the two cases that have none.
struct Snr {
    enum class Kind {
        measured,  // db holds the figure
        no_noise,  // no measurable noise: above any figure
        no_power,  // no power on the tone: no figure at all
    };
    Kind kind = Kind::no_power;
    double db = 0;

    // "12.3", ">99.9" or "--" with the given decimals (">99" with none).
    std::string text(int decimals) const;
    // For sorting: no power below every figure, no noise above.
    double rank() const;
};

// A figure of the plug-in's typed reports.
Snr snr_from(const chorus_snr &s);

// What the demodulator reported about one reception, from the carrier
// found to the carrier lost. Times are seconds from the start of the audio.
// Offsets say how far the received signal lies above its nominal
// frequency (the plug-in reports the correction it applies, the opposite).
struct ReceptionReport {
    double found_at = -1;   // tune tones found (or preamble lock without tune)
    double locked_at = -1;  // preamble lock, -1 if it never came
    double lost_at = -1;    // carrier lost or preamble search timed out
    bool locked = false;
    bool timed_out = false;              // tune tones found but no preamble in time
    std::vector<double> tune_offset_hz;  // per tune tone
    std::vector<Snr> tune_snr;           // per tune tone, (S+N)/N
    double lock_offset_hz = 0;
    double lost_offset_hz = 0;
    // The plug-in's figures, from the lock to the carrier's loss: they count
    // the fill after the data and what it decodes until it notices the
    // carrier gone too.
    std::vector<int> fec_per_tone;  // code-word corrections per tone
    int fec_total = 0;
    int words = 0;         // code words decoded
    std::vector<Snr> snr;  // per data tone, in the tone's own bandwidth
    // The corrections in the code words that carried the transmission's
    // frames alone: from the first good frame's start to the last one's end
    // (the symbol before included, as its bytes may come with the next).
    // data_words is 0 when no frame came, and -1 when the plug-in does not
    // tell the corrections per code word (then only the figures above).
    std::vector<int> data_fec_per_tone;
    int data_fec_total = 0;
    int data_words = -1;
    // The last good frame's end; in robust mode, once its header was read,
    // the transmission's last data symbol, if later.
    double data_end_at = -1;
    // S/N in 3000 Hz measured from the audio (snrmeter.h); no_power when
    // not measured.
    Snr snr_3k;
    uint64_t frames_good = 0;
    uint64_t frames_bad = 0;
    std::vector<std::string> lines;  // the plug-in's lines, verbatim
    // Robust mode: the rate the transmission came with, once its header
    // was read.
    const robust::Rate *robust_rate = nullptr;
    // The setting the frames came with (MultiReceiver); empty when no frame
    // came.
    std::string setting;
};

class Receiver {
public:
    enum class Event { found, locked, lost, timeout };
    using Phasors = std::array<std::complex<float>, CHORUS_TONES>;
    struct Handlers {
        // A good frame's payload (FCS checked) and the time it ended.
        std::function<void(std::span<const uint8_t> payload, double t)> frame;
        // Carrier events; at lost and timeout the report is complete.
        std::function<void(Event e, const ReceptionReport &report)> event;
        // Every diagnostic line of the plug-in, without newline, verbatim.
        std::function<void(int level, std::string_view line, double t)> log;
        // Opt-in: every data symbol's differential phasor per tone (what
        // the DQPSK decision is taken from), numbered from 0 at each lock.
        // Symbol reports are asked of the plug-in only when this is set.
        std::function<void(uint32_t index, double t, const Phasors &phasors)> symbol = nullptr;
        // Opt-in: the byte stream the frame decoder takes, as it takes it
        // (the plug-in's bytes; in robust mode the soft decoder's), for
        // counting bit errors against what was sent.
        std::function<void(std::span<const uint8_t> bytes)> bytes = nullptr;
    };

    // Throws Error when the plug-in cannot create the instance
    // or refuses the rate (1000..384000 Hz).
    Receiver(const Plugin &plugin, const ModemParams &params, unsigned rate, Handlers handlers,
             std::size_t max_payload = 1024);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    void feed(std::span<const int16_t> samples);
    // Ends the audio: a reception still in progress is closed as if the
    // carrier had been lost, so that its report is not lost with it.
    void finish();

    unsigned rate() const { return rate_; }
    const ModemSettings &settings() const { return settings_; }
    double time() const;  // seconds of audio fed so far
    const hdlc::Counts &frame_counts() const { return decoder_.counts(); }
    bool in_reception() const { return active_; }
    // The reception in progress is another setting's: a robust receiver
    // stops searching it for a sync (robust::Decoder::abandon_search) and
    // releases the carrier hold that the search asked for.
    void abandon_robust_search();

private:
    static int rxstate(void *user, int state);
    static int rxwrite(void *user, const unsigned char *buf, int count);
    static void reporter(void *user, const chorus_report *report);
    void deliver(std::span<const uint8_t> bytes);
    struct SymbolWords;
    void count_words(const chorus_report &r);
    void add_words(const SymbolWords &w);
    void line(int level, std::string_view text);
    void take(const chorus_report &r);
    void take_symbol(const chorus_report &r, double t);
    void close_reception(Event e);
    // Robust mode's carrier hold (0: the plug-in's own), where the plug-in
    // offers it.
    void hold_carrier(double seconds);

    const Plugin &plugin_;
    demodstate *state_ = nullptr;
    unsigned rate_ = 0;
    ModemSettings settings_;
    Handlers handlers_;
    hdlc::Decoder decoder_;
    LogSink sink_;
    uint64_t fed_ = 0;
    bool active_ = false;
    ReceptionReport report_;
    hdlc::Counts at_start_;
    // The reception's code words until its first good frame (as many as
    // that frame can span), to count its corrections from where it began.
    struct SymbolWords {
        uint64_t bits_after;  // bits the frame decoder had taken after it
        uint32_t corrected[2];
        bool counted;
    };
    std::deque<SymbolWords> before_data_;
    std::size_t max_frame_symbols_ = 0;
    bool in_data_ = false;
    bool frame_ended_ = false;  // a good frame ended in this symbol's bytes
    std::array<int, CHORUS_TONES> data_fec_{};
    int data_words_ = 0;
    // Robust mode: the soft decoder of the reception in progress; the
    // plug-in's own bytes are not used.
    const robust::Rate *robust_ = nullptr;
    std::optional<robust::Decoder> soft_;
    bool soft_ended_ = false;  // it has read every symbol of the transmission
};

}  // namespace chorus

#endif
