// Keying through a GPIO pin: the CM108 family of USB sound chips (their
// GPIO pins, reached through the kernel's hidraw device) and a GPIO line of
// the board (through libgpiod). Both are Ptt methods beside those of ptt.h;
// open_ptt() picks them.
#ifndef CHORUS_TOOLS_PTTGPIO_H
#define CHORUS_TOOLS_PTTGPIO_H

#include "keying/ptt.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace chorus {

// The HID output report that drives a CM108 GPIO pin (1..8): report 0,
// then the pin levels and the pins' directions (all of them outputs we
// drive; others left as inputs).
std::array<uint8_t, 5> cm108_report(int gpio, bool high);

// Writes the report for each change to the hidraw device at config.port.
std::unique_ptr<Ptt> open_cm108(const PttOptions &config);

// One output line, at its physical level. The libgpiod implementation is
// the only one in the command; tests put their own in its place.
class GpioLine {
public:
    virtual ~GpioLine() = default;
    virtual void set(bool high) = 0;  // throws Error
};

// A line taken as output, at the level that leaves the transmitter released.
std::unique_ptr<GpioLine> open_gpiod_line(const std::string &chip, unsigned offset,
                                          bool initial_high);

// Keys with the line high (low with config.inverted) and releases it on
// the way out. The line is handed over already at the released level.
std::unique_ptr<Ptt> gpio_ptt(const PttOptions &config, std::unique_ptr<GpioLine> line);

}  // namespace chorus

#endif
