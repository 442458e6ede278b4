/*
 * Drives a push-to-talk line through one of two kernel interfaces: a five-byte HID report written
 * to a hidraw device, or an output line requested from libgpiod. Each device class opens its
 * handle in the constructor, throws if that fails, and closes it in the destructor. The factory
 * functions wrap these in released_line(), which sees to the release before closing. The GPIO
 * route has one more layer, which turns transmit into a physical level, so the line class itself
 * knows nothing of polarity.
 */
#include "keying/pttgpio.h"
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <gpiod.h>

namespace chorus {

namespace {

constexpr const char *consumer = "chorus ptt";

class Cm108 final : public PttLine {
public:
    explicit Cm108(const PttOptions &config) : path_(config.port), gpio_(config.gpio) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw Error("PTT: cannot open " + path_ + ": " + std::strerror(errno) +
                        (errno == EACCES ? " (a udev rule can give the audio group "
                                           "access to the sound card's hidraw device)"
                                         : ""));
    }
    ~Cm108() override { ::close(fd_); }
    void set(bool transmit) override {
        const auto report = cm108_report(gpio_, transmit);
        ssize_t n = -1;
        // A write interrupted by a signal is tried again, three attempts in all; any other error
        // ends the loop at once.
        for (int attempt = 0; attempt < 3 && n < 0; ++attempt) {
            n = ::write(fd_, report.data(), report.size());
            if (n < 0 && errno != EINTR) break;
        }
        if (n != static_cast<ssize_t>(report.size()))
            throw Error("PTT: " + describe() + ": " +
                        (n < 0 ? std::strerror(errno) : "short write"));
    }
    std::string describe() const override { return "cm108:" + path_ + ":" + std::to_string(gpio_); }

private:
    std::string path_;
    int gpio_;
    int fd_ = -1;
};

class Gpiod final : public GpioLine {
public:
    Gpiod(const std::string &chip, unsigned offset, bool initial_high) {
        chip_ = gpiod_chip_open_lookup(chip.c_str());
        if (chip_ == nullptr)
            throw Error("PTT: no GPIO chip '" + chip + "': " + std::strerror(errno));
        line_ = gpiod_chip_get_line(chip_, offset);
        if (line_ == nullptr ||
            gpiod_line_request_output(line_, consumer, initial_high ? 1 : 0) != 0) {
            // errno is saved first, since closing the chip may overwrite it. The destructor does
            // not run when a constructor throws, so the chip is closed here.
            const int e = errno;
            gpiod_chip_close(chip_);
            throw Error("PTT: GPIO chip '" + chip + "' line " + std::to_string(offset) + ": " +
                        std::strerror(e));
        }
    }
    ~Gpiod() override {
        gpiod_line_release(line_);
        gpiod_chip_close(chip_);
    }
    void set(bool high) override {
        if (gpiod_line_set_value(line_, high ? 1 : 0) != 0)
            throw Error(std::string("PTT: GPIO line: ") + std::strerror(errno));
    }

private:
    gpiod_chip *chip_ = nullptr;
    gpiod_line *line_ = nullptr;
};

// Transmit as the line's level, by the method's polarity.
class GpioPtt final : public PttLine {
public:
    GpioPtt(const PttOptions &config, std::unique_ptr<GpioLine> line)
        : config_(config), line_(std::move(line)) {}
    // The inequality works as an exclusive or: with active-low, transmit gives true != true, so
    // low, and release gives false != true, so high.
    void set(bool transmit) override { line_->set(transmit != config_.inverted); }
    std::string describe() const override {
        return "gpiod:" + config_.port + ":" + std::to_string(config_.gpio) +
               (config_.inverted ? ":active-low" : "");
    }

private:
    PttOptions config_;
    std::unique_ptr<GpioLine> line_;
};

}  // namespace

std::array<uint8_t, 5> cm108_report(int gpio, bool high) {
    // Pin 3 gives 1 << 2 = 4, so the report is 0, 0, 4, 4, 0 for high and 0, 0, 0, 4, 0 for low.
    // The pin must be within 1..8: 0 would shift by a negative count, and 9 would give 256, which
    // the cast cuts to 0.
    const auto pin = static_cast<uint8_t>(1u << (gpio - 1));
    return {0, 0, static_cast<uint8_t>(high ? pin : 0), pin, 0};
}

std::unique_ptr<Ptt> open_cm108(const PttOptions &config) {
    return released_line(std::make_unique<Cm108>(config));
}

std::unique_ptr<GpioLine> open_gpiod_line(const std::string &chip, unsigned offset,
                                          bool initial_high) {
    return std::make_unique<Gpiod>(chip, offset, initial_high);
}

std::unique_ptr<Ptt> gpio_ptt(const PttOptions &config, std::unique_ptr<GpioLine> line) {
    return released_line(std::make_unique<GpioPtt>(config, std::move(line)), true);
}

}  // namespace chorus
