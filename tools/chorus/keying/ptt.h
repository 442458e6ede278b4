// Keying the transmitter (PTT).
//
// Methods, as given to --ptt:
//   vox                      nothing to key: the radio keys itself on audio
//   rts:DEVICE  dtr:DEVICE   a serial port's RTS or DTR line, asserted to
//                            transmit; a leading '-' (-rts:, -dtr:) inverts:
//                            the line is dropped to transmit
//   hamlib:MODEL:PORT[@BAUD] CAT through hamlib; MODEL is hamlib's rig model
//                            number (2 is hamlib's network daemon, PORT then
//                            host:port), PORT a serial device or host:port
//   cm108:HIDRAW[:GPIO]      a GPIO pin (1..8, default 3) of a CM108-family
//                            USB sound card, through its hidraw device
//   gpiod:CHIP:LINE[:active-low]
//                            a GPIO line through libgpiod, high to transmit
//                            (low with active-low); CHIP as gpiochip0, 0,
//                            /dev/gpiochip0 or the chip's label
//
// Whatever happens, the transmitter ends up released: a Keying object
// releases it when it goes out of scope (end of transmission, error), and
// a SIGINT/SIGTERM makes the running command wind down through the same
// path (the command's loops poll stop_requested()).
#ifndef CHORUS_TOOLS_PTT_H
#define CHORUS_TOOLS_PTT_H

#include <chrono>
#include <memory>
#include <string>

namespace chorus {

// Key-up and tail delays when nothing else is said: 150 ms covers the
// transmit/receive switching of common transceivers and linear amplifiers;
// 50 ms lets the last audio leave the sound card's and the radio's buffers.
inline constexpr int default_txdelay_ms = 150;
inline constexpr int default_txtail_ms = 50;

// How a command keys its transmitter, as the operator gave it.
struct KeyingOptions {
    std::string ptt = "vox";
    int txdelay_ms = default_txdelay_ms;
    int txtail_ms = default_txtail_ms;
};

struct PttOptions {
    enum class Method { vox, rts, dtr, hamlib, cm108, gpiod };
    Method method = Method::vox;
    bool inverted = false;  // serial, gpiod: line low while transmitting
    std::string port;       // serial device, hamlib port / host:port, hidraw device, GPIO chip
    int model = 0;          // hamlib rig model
    int baud = 0;           // hamlib serial speed, 0 = the rig's default
    int gpio = 0;           // cm108 pin (1..8), gpiod line offset
};

// Throws std::invalid_argument with a message naming the fault.
PttOptions parse_ptt(const std::string &text);

class Ptt {
public:
    virtual ~Ptt() = default;
    // Throws Error when the line or rig refuses.
    virtual void set(bool transmit) = 0;
    virtual std::string describe() const = 0;
};

// A line that a method drives: a serial port's RTS or DTR, a rig's PTT, a
// CM108 pin, a GPIO line. set() only drives it; the destructor only closes
// it. released_line() makes a Ptt of it.
class PttLine {
public:
    virtual ~PttLine() = default;
    // Throws Error when the line or rig refuses.
    virtual void set(bool transmit) = 0;
    virtual std::string describe() const = 0;
};

// The Ptt of a line: released at once (opening a serial port raises RTS
// and DTR on Linux, a rig may have been left keyed) unless it was opened at
// the released level already, and released again before it is closed,
// whatever ends its use. Throws as the line's set() does.
std::unique_ptr<Ptt> released_line(std::unique_ptr<PttLine> line, bool opened_released = false);

// Opens the method and leaves the transmitter released. Throws
// Error when the port or rig cannot be opened.
std::unique_ptr<Ptt> open_ptt(const PttOptions &config);
// parse_ptt and open_ptt of an --ptt text; throws as they do.
std::unique_ptr<Ptt> open_ptt_option(const std::string &text);

// One keyed period: keys on construction and waits the lead delay (the
// radio's time to switch to transmit and settle); release() waits the tail
// delay (so the last audio leaves the sound card and the radio before the
// carrier drops) and releases. The destructor releases without waiting if
// release() was not reached: on an error or an interrupt.
class Keying {
public:
    Keying(Ptt &ptt, std::chrono::milliseconds txdelay);
    ~Keying();
    Keying(const Keying &) = delete;
    Keying &operator=(const Keying &) = delete;
    void release(std::chrono::milliseconds txtail);

private:
    Ptt &ptt_;
    bool keyed_ = false;
};

// Sleeps, waking early when Ctrl-C or SIGTERM asks the command to stop
// (stop_requested() in stop.h). Returns false if woken.
bool sleep_unless_stopped(std::chrono::milliseconds d);

}  // namespace chorus

#endif
