/*
 * Parses the --ptt option into a PttOptions, opens the transmit switch it names and keys it for
 * the length of a transmission. Serial and hamlib lines are wrapped in ReleasedLine, which returns
 * them to receive when it is destroyed. Keying sits above that and covers one transmission: it
 * keys on construction, waits for the transmitter, and unkeys through release() or, if that was
 * not reached, in its destructor. Bad option text throws std::invalid_argument, while a serial or
 * hamlib device that fails throws Error.
 */
#include "keying/ptt.h"
#include "base/error.h"
#include "base/stop.h"
#include "keying/pttgpio.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <hamlib/rig.h>

namespace chorus {

namespace {

// rigerror() appends hamlib's whole debug trace; rigerror2() is the one
// line a user needs.
std::string rig_message(int rc) {
    std::string m = rigerror2(rc);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    return m;
}

// Takes a whole non-negative decimal number or throws, naming the field. std::stoi stops at the
// first other character, so "12x" uses 2 of 3 characters and is refused. Text that is no number or
// overflows int leaves used at 0; the empty test is needed because there 0 would equal the size.
int parse_int(const std::string &s, const char *what) {
    std::size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(s, &used, 10);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used != s.size() || s.empty() || v < 0)
        throw std::invalid_argument(std::string("--ptt: bad ") + what + " '" + s + "'");
    return v;
}

// For a radio that keys itself on audio: there is nothing to switch, so callers need no special
// case.
class Vox final : public Ptt {
public:
    void set(bool) override {}
    std::string describe() const override { return "vox"; }
};

// Owns a line and keeps it released outside transmissions. If the first release throws, the object
// was never built, so its destructor does not run, but line_ still closes the device.
class ReleasedLine final : public Ptt {
public:
    ReleasedLine(std::unique_ptr<PttLine> line, bool opened_released) : line_(std::move(line)) {
        if (!opened_released) line_->set(false);
    }
    // The body runs before line_ is destroyed, so the device is still open for this last release.
    // An exception must not leave a destructor.
    ~ReleasedLine() override {
        try {
            line_->set(false);
        } catch (const std::exception &) {
            // Nothing more can be done on the way out.
        }
    }
    void set(bool transmit) override { line_->set(transmit); }
    std::string describe() const override { return line_->describe(); }

private:
    std::unique_ptr<PttLine> line_;
};

// Keys through the RTS or DTR output of a serial port, without sending any data on it.
class SerialLine final : public PttLine {
public:
    explicit SerialLine(const PttOptions &config)
        : bits_(config.method == PttOptions::Method::rts ? TIOCM_RTS : TIOCM_DTR),
          inverted_(config.inverted),
          port_(config.port),
          line_(config.method == PttOptions::Method::rts ? "rts" : "dtr") {
        // O_NOCTTY keeps the port from becoming the controlling terminal, O_NONBLOCK keeps the
        // open from waiting for carrier, and O_CLOEXEC keeps child programs from inheriting the
        // port.
        fd_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw Error("PTT: cannot open " + port_ + ": " + std::strerror(errno));
        int status = 0;
        // Reading the modem lines once shows at start, not at the first transmission, that the
        // device has none. errno is saved because close() may change it, and the port is closed
        // here because the destructor does not run after a throwing constructor.
        if (ioctl(fd_, TIOCMGET, &status) != 0) {
            const int e = errno;
            ::close(fd_);
            throw Error("PTT: " + port_ + " has no modem control lines: " + std::strerror(e));
        }
    }
    ~SerialLine() override { ::close(fd_); }
    void set(bool transmit) override {
        // With inversion the levels swap: transmit clears the line and receive sets it. TIOCMBIS
        // and TIOCMBIC touch only the named bit, so the other control line keeps its level.
        const bool assert_line = transmit != inverted_;
        int bits = bits_;
        if (ioctl(fd_, assert_line ? TIOCMBIS : TIOCMBIC, &bits) != 0)
            throw Error("PTT: " + line_ + " on " + port_ + ": " + std::strerror(errno));
    }
    std::string describe() const override { return (inverted_ ? "-" : "") + line_ + ":" + port_; }

private:
    int fd_ = -1;
    int bits_;
    bool inverted_;
    std::string port_;
    std::string line_;
};

// Keys through a rig control library handle. The order is fixed: rig_init, then the settings, then
// rig_open, since the port and speed must be known when it opens. rig_ is valid for the whole life
// of a built object.
class HamlibRig final : public PttLine {
public:
    explicit HamlibRig(const PttOptions &config) : config_(config) {
        // Hamlib traces every call on stderr by default, and even its error
        // level dumps whole traces; the messages below say what failed.
        rig_set_debug(RIG_DEBUG_NONE);
        rig_ = rig_init(static_cast<rig_model_t>(config.model));
        if (rig_ == nullptr)
            throw Error("PTT: hamlib knows no rig model " + std::to_string(config.model));
        if (!config.port.empty()) conf("rig_pathname", config.port);
        if (config.baud > 0) conf("serial_speed", std::to_string(config.baud));
        const int rc = rig_open(rig_);
        if (rc != RIG_OK) {
            // The destructor will not run after this throw, so the handle is freed here; conf()
            // does the same for a rejected setting.
            rig_cleanup(rig_);
            throw Error("PTT: cannot open hamlib rig " + describe() + ": " + rig_message(rc));
        }
    }
    ~HamlibRig() override {
        rig_close(rig_);
        rig_cleanup(rig_);
    }
    void set(bool transmit) override {
        // A signal arriving during the exchange (Ctrl-C, the very thing that
        // asks for the release) fails it with EINTR: try again before giving up.
        int rc = RIG_OK;
        for (int attempt = 0; attempt < 3; ++attempt) {
            rc = rig_set_ptt(rig_, RIG_VFO_CURR, transmit ? RIG_PTT_ON : RIG_PTT_OFF);
            if (rc == RIG_OK) return;
        }
        if (rc != RIG_OK) throw Error("PTT: hamlib rig " + describe() + ": " + rig_message(rc));
    }
    std::string describe() const override {
        return "hamlib:" + std::to_string(config_.model) + ":" + config_.port;
    }

private:
    void conf(const char *name, const std::string &value) {
        const int rc = rig_set_conf(rig_, rig_token_lookup(rig_, name), value.c_str());
        if (rc != RIG_OK) {
            rig_cleanup(rig_);
            throw Error(std::string("PTT: hamlib rejects ") + name + " '" + value +
                        "': " + rig_message(rc));
        }
    }

    PttOptions config_;
    RIG *rig_ = nullptr;
};

// HIDRAW[:GPIO]: a device path has no colon, so a last field of digits is
// the pin.
PttOptions parse_cm108(const std::string &rest) {
    constexpr int default_gpio = 3;  // the pin most radio interfaces wire to PTT
    constexpr int gpio_pins = 8;
    PttOptions config;
    config.method = PttOptions::Method::cm108;
    config.port = rest;
    config.gpio = default_gpio;
    const auto colon = rest.rfind(':');
    // "/dev/hidraw0:4" gives pin 4 and "/dev/hidraw0" keeps pin 3. A trailing colon leaves an
    // empty number, which parse_int() refuses.
    if (colon != std::string::npos) {
        config.gpio = parse_int(rest.substr(colon + 1), "CM108 GPIO pin");
        config.port = rest.substr(0, colon);
    }
    if (config.port.empty()) throw std::invalid_argument("--ptt: cm108 needs a hidraw device");
    if (config.gpio < 1 || config.gpio > gpio_pins)
        throw std::invalid_argument("--ptt: CM108 GPIO pin " + std::to_string(config.gpio) +
                                    " out of 1.." + std::to_string(gpio_pins));
    return config;
}

// CHIP:LINE[:active-low]
PttOptions parse_gpiod(const std::string &rest) {
    PttOptions config;
    config.method = PttOptions::Method::gpiod;
    std::string line = rest;
    const std::string active_low = ":active-low";
    if (line.size() > active_low.size() &&
        line.compare(line.size() - active_low.size(), active_low.size(), active_low) == 0) {
        config.inverted = true;
        line.resize(line.size() - active_low.size());
    }
    const auto colon = line.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw std::invalid_argument("--ptt: gpiod needs CHIP:LINE, e.g. gpiod:gpiochip0:17");
    config.port = line.substr(0, colon);
    config.gpio = parse_int(line.substr(colon + 1), "GPIO line");
    return config;
}

}  // namespace

// Splits METHOD:REST at the first colon; each method then reads REST in its own way. Only syntax
// and ranges are checked here, and no device is touched until open_ptt().
PttOptions parse_ptt(const std::string &text) {
    PttOptions config;
    if (text.empty() || text == "vox" || text == "none") return config;
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("--ptt: unknown method '" + text +
                                    "' (vox, rts:DEV, dtr:DEV, -rts:DEV, "
                                    "-dtr:DEV, hamlib:MODEL:PORT, cm108:HIDRAW[:GPIO], "
                                    "gpiod:CHIP:LINE[:active-low])");
    std::string method = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    if (method == "hamlib") {
        config.method = PttOptions::Method::hamlib;
        // Only the first colon ends the model, so the port may hold colons itself:
        // "2:localhost:4532" gives model 2 and port "localhost:4532". A last "@9600" is cut off as
        // the serial speed.
        const auto c2 = rest.find(':');
        config.model = parse_int(rest.substr(0, c2), "hamlib rig model");
        if (c2 != std::string::npos) config.port = rest.substr(c2 + 1);
        const auto at = config.port.rfind('@');
        if (at != std::string::npos) {
            config.baud = parse_int(config.port.substr(at + 1), "serial speed");
            config.port.resize(at);
        }
        return config;
    }
    if (method == "cm108") return parse_cm108(rest);
    if (method == "gpiod") return parse_gpiod(rest);
    // The minus sign is looked at only after hamlib, cm108 and gpiod have been matched, so it
    // works for rts and dtr alone; "-cm108:..." ends as an unknown method.
    if (!method.empty() && method[0] == '-') {
        config.inverted = true;
        method.erase(0, 1);
    }
    if (method == "rts")
        config.method = PttOptions::Method::rts;
    else if (method == "dtr")
        config.method = PttOptions::Method::dtr;
    else
        throw std::invalid_argument("--ptt: unknown method '" + method + "'");
    if (rest.empty()) throw std::invalid_argument("--ptt: " + method + " needs a serial device");
    config.port = rest;
    return config;
}

std::unique_ptr<Ptt> open_ptt(const PttOptions &config) {
    switch (config.method) {
        case PttOptions::Method::vox:
            return std::make_unique<Vox>();
        case PttOptions::Method::rts:
        case PttOptions::Method::dtr:
            // Opening a serial port can itself raise RTS and DTR, so the wrapper is put on right
            // after the open.
            return released_line(std::make_unique<SerialLine>(config));
        case PttOptions::Method::hamlib:
            return released_line(std::make_unique<HamlibRig>(config));
        case PttOptions::Method::cm108:
            return open_cm108(config);
        case PttOptions::Method::gpiod:
            // The line starts at the released level: high when active low.
            return gpio_ptt(config, open_gpiod_line(config.port, static_cast<unsigned>(config.gpio),
                                                    config.inverted));
    }
    return std::make_unique<Vox>();
}

std::unique_ptr<Ptt> released_line(std::unique_ptr<PttLine> line, bool opened_released) {
    return std::make_unique<ReleasedLine>(std::move(line), opened_released);
}

// The Ptt is held by reference and must outlive this object. Returns once txdelay has passed, or
// sooner on a stop request; the transmitter is keyed in both cases, so the caller must check for
// the stop itself.
Keying::Keying(Ptt &ptt, std::chrono::milliseconds txdelay) : ptt_(ptt) {
    try {
        ptt_.set(true);
    } catch (...) {
        // A rig may have half-done the command: make sure it is released.
        try {
            // The destructor does not run when the constructor throws, so the release has to be
            // tried here. Its own failure is dropped so that the caller sees the first error.
            ptt_.set(false);
        } catch (const std::exception &) {}
        throw;
    }
    // Set before the wait, so that the destructor releases from here on.
    keyed_ = true;
    sleep_unless_stopped(txdelay);
}

Keying::~Keying() {
    if (!keyed_) return;
    try {
        ptt_.set(false);
    } catch (const std::exception &) {
        // Nothing more can be done from a destructor; the method has already
        // reported why it failed on the way in.
    }
}

// Holds the transmitter on for txtail so the end of the signal is not cut off, then unkeys. A
// later call, or the destructor, finds keyed_ false and does nothing.
void Keying::release(std::chrono::milliseconds txtail) {
    if (!keyed_) return;
    sleep_unless_stopped(txtail);
    keyed_ = false;
    ptt_.set(false);
}

// Returns true when the full time has passed and false on a stop request. It sleeps in slices of
// at most 10 ms so a stop is noticed quickly: 25 ms becomes about 10, 10 and 5. The steady clock
// keeps changes of the system time out of it. A stop that is already set wins even over a zero
// wait.
bool sleep_unless_stopped(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(10)));
    }
    return false;
}

std::unique_ptr<Ptt> open_ptt_option(const std::string &text) {
    return open_ptt(parse_ptt(text));
}

}  // namespace chorus
