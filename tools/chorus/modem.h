// In-process wrappers around one modulator and one demodulator instance.
//
// Transmitter: byte streams (already framed, see hdlc.h) in, 16-bit audio
// out, one call per transmission. Receiver: 16-bit audio in, good frames,
// carrier events and a link report per reception out. Both drive the
// plug-in only through the functions that Plugin resolved.
#ifndef CHORUS_TOOLS_MODEM_H
#define CHORUS_TOOLS_MODEM_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hdlc.h"
#include "plugin.h"
#include "robustframe.h"

namespace chorus {

// The plug-in's five configuration strings; an empty optional selects the
// plug-in's default. Index order is the plug-in's.
struct ModemParams {
    enum Item { bitrate = 0, depth, fectype, tunelen, prelen, count };
    static constexpr std::array<const char *, count> names = {"bitrate", "depth", "fectype",
                                                              "tunelen", "prelen"};
    std::array<std::optional<std::string>, count> values;
    // Robust mode: the host codes the data itself (robustframe.h) and the
    // plug-in runs at this rate's bit rate without its block code and
    // interleaver. Null: the plug-in's own coding.
    const robust::Rate *robust = nullptr;

    // The values handed to the plug-in: in robust mode its bit rate, fectype
    // 0 and depth 0. Throws std::runtime_error when robust mode meets an
    // explicit setting that contradicts it.
    ModemParams effective() const;
};

// Values after the plug-in's conversion and limits, as the host needs them
// for planning and warnings. The plug-in never refuses a value; the host
// works out what it will do with one (same conversion, same limits).
struct ModemSettings {
    unsigned bitrate = 2500;
    int depth = 8;
    int fectype = 3;
    unsigned tunelen = 0;
    unsigned prelen = 0;
    const robust::Rate *robust = nullptr;  // robust mode's rate, or null

    static ModemSettings transmitter(const ModemParams &p);
    static ModemSettings receiver(const ModemParams &p);
    // Data bits per code word: 15, 11, 7 or 5 for fectype 0..3.
    unsigned wordbits() const;
    // Symbols per second: bitrate x 16/15 / 32.
    double symbol_rate() const;
    // Data bits per symbol: two code words.
    unsigned bits_per_symbol() const { return 2 * wordbits(); }
    // Symbols of a transmission that carry no data (tune, preamble,
    // references, flush, fill, tail).
    unsigned overhead_symbols() const;
    unsigned preferred_rate() const;
};

// Warnings about settings that cannot work together: a receiver that
// cannot lock on the transmitter's tune phase and preamble. Empty when the
// pair works. Text is one sentence per entry, ready to print.
std::vector<std::string> compatibility_warnings(const ModemSettings &tx, const ModemSettings &rx);

class Transmitter {
public:
    // rate 0 selects the plug-in's preferred rate. Throws std::runtime_error
    // when the plug-in cannot create the instance or refuses the rate.
    Transmitter(const Plugin &plugin, const ModemParams &params, unsigned rate = 0);
    ~Transmitter();
    Transmitter(const Transmitter &) = delete;
    Transmitter &operator=(const Transmitter &) = delete;

    unsigned rate() const { return rate_; }
    unsigned preferred_rate() const { return preferred_; }
    const ModemSettings &settings() const { return settings_; }

    // One complete transmission carrying bytes (bits LSB first), from the
    // tune tones to the closing silence. out receives the audio in blocks of
    // one symbol hop. Returns the number of samples produced.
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
};

// What the demodulator reported about one reception, from the carrier
// found to the carrier lost. Times are seconds from the start of the audio.
// Offsets say how far the received signal lies above its nominal
// frequency (the plug-in reports the correction it applies, the opposite).
struct LinkReport {
    double found_at = -1;   // tune tones found (or preamble lock without tune)
    double locked_at = -1;  // preamble lock, -1 if it never came
    double lost_at = -1;    // carrier lost or preamble search timed out
    bool locked = false;
    bool timed_out = false;              // tune tones found but no preamble in time
    std::vector<double> tune_offset_hz;  // per tune tone
    std::vector<double> tune_snr_db;     // per tune tone, (S+N)/N
    double lock_offset_hz = 0;
    double lost_offset_hz = 0;
    std::vector<int> fec_per_tone;  // code-word corrections per tone
    int fec_total = 0;
    int words = 0;               // code words decoded
    std::vector<double> snr_db;  // per data tone
    uint64_t frames_good = 0;
    uint64_t frames_bad = 0;
    std::vector<std::string> lines;  // the plug-in's lines, verbatim
};

class Receiver {
public:
    enum class Event { found, locked, lost, timeout };
    struct Handlers {
        // A good frame's payload (FCS checked) and the time it ended.
        std::function<void(std::span<const uint8_t> payload, double t)> frame;
        // Carrier events; at lost and timeout the report is complete.
        std::function<void(Event e, const LinkReport &report)> event;
        // Every diagnostic line of the plug-in, without newline.
        std::function<void(int level, std::string_view line, double t)> log;
    };

    // Throws std::runtime_error when the plug-in cannot create the instance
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

private:
    static int rxstate(void *user, int state);
    static int rxwrite(void *user, const unsigned char *buf, int count);
    static void report(void *user, const chorus_report *r);
    void deliver(std::span<const uint8_t> bytes);
    void line(int level, std::string_view text);
    void close_reception(Event e);

    const Plugin &plugin_;
    demodstate *state_ = nullptr;
    unsigned rate_ = 0;
    ModemSettings settings_;
    Handlers handlers_;
    hdlc::Decoder decoder_;
    LogSink sink_;
    uint64_t fed_ = 0;
    bool active_ = false;
    LinkReport report_;
    hdlc::Counts at_start_;
    // Robust mode: the soft decoder of the reception in progress; the
    // plug-in's own bytes are not used.
    const robust::Rate *robust_ = nullptr;
    std::optional<robust::Decoder> soft_;
};

}  // namespace chorus

#endif
