// Keying through GPIO pins: the --ptt forms, the CM108's HID reports as
// written to its hidraw device (a regular file stands in for the device),
// and a libgpiod line's levels (the library boundary replaced by a
// recorder: this machine has no GPIO chip, real or simulated).
#include "keying/pttgpio.h"
#include "keying/ptt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

using chorus::parse_ptt;
using chorus::PttOptions;
using M = PttOptions::Method;

TEST(PttGpioParse, AcceptedAndRejectedForms) {
    struct Case {
        const char *text;
        M method;
        const char *port;
        int gpio;
        bool inverted;
    };
    const Case cases[] = {
        {"cm108:/dev/hidraw0", M::cm108, "/dev/hidraw0", 3, false},
        {"cm108:/dev/hidraw2:4", M::cm108, "/dev/hidraw2", 4, false},
        {"gpiod:gpiochip0:17", M::gpiod, "gpiochip0", 17, false},
        {"gpiod:/dev/gpiochip1:5:active-low", M::gpiod, "/dev/gpiochip1", 5, true},
        {"gpiod:0:0", M::gpiod, "0", 0, false},
    };
    for (const auto &c : cases) {
        const PttOptions s = parse_ptt(c.text);
        EXPECT_EQ(s.method, c.method) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.gpio, c.gpio) << c.text;
        EXPECT_EQ(s.inverted, c.inverted) << c.text;
    }
    // CM108 pins run from 1 to 8, so 0 and 9 sit just outside either end. For gpiod a missing
    // line, an empty chip name and a negative line are all errors, and active-low is accepted as a
    // suffix while active-high is not.
    for (const char *bad :
         {"cm108", "cm108:", "cm108:/dev/hidraw0:0", "cm108:/dev/hidraw0:9", "cm108:/dev/hidraw0:x",
          "gpiod:gpiochip0", "gpiod::17", "gpiod:gpiochip0:-1", "gpiod:gpiochip0:17:active-high"})
        EXPECT_THROW(parse_ptt(bad), std::invalid_argument) << bad;
}

TEST(PttCm108, WritesTheReportsThatSetAndClearThePin) {
    const std::string path = testing::TempDir() + "/fake_hidraw";
    { std::ofstream create(path); }
    {
        auto ptt = chorus::open_ptt(parse_ptt("cm108:" + path + ":3"));
        ptt->set(true);
        ptt->set(false);
        ptt->set(true);
    }  // released on the way out, keyed or not
    // Read only after the block above has closed, since destroying the Ptt writes the last report.
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> written{std::istreambuf_iterator<char>(in), {}};
    // Pin n is bit n - 1, so pin 3 gives 1 << 2 = 0x04. The fourth byte holds that bit in both
    // reports; the third holds it only while keyed.
    const std::vector<uint8_t> released{0, 0, 0x00, 0x04, 0}, keyed{0, 0, 0x04, 0x04, 0};
    std::vector<uint8_t> expected;
    // Three set() calls leave five reports, 25 bytes: opening writes a release before the first
    // key, and destruction adds the final one.
    for (const auto *r : {&released, &keyed, &released, &keyed, &released})
        expected.insert(expected.end(), r->begin(), r->end());
    EXPECT_EQ(written, expected);
    std::remove(path.c_str());

    // The lowest and highest pins check the shift at both ends: 1 << 0 = 0x01 and 1 << 7 = 0x80.
    EXPECT_EQ(chorus::cm108_report(1, true), (std::array<uint8_t, 5>{0, 0, 0x01, 0x01, 0}));
    EXPECT_EQ(chorus::cm108_report(8, true), (std::array<uint8_t, 5>{0, 0, 0x80, 0x80, 0}));
    EXPECT_THROW(chorus::open_ptt(parse_ptt("cm108:/nonexistent/hidraw9")), std::runtime_error);
}

namespace {

// The line is handed over to the Ptt and is gone once that is destroyed, so the levels are kept in
// a vector owned by the test, which must outlive the line.
class RecordedLine final : public chorus::GpioLine {
public:
    explicit RecordedLine(std::vector<bool> &levels) : levels_(levels) {}
    void set(bool high) override { levels_.push_back(high); }

private:
    std::vector<bool> &levels_;
};

}  // namespace

TEST(PttGpiod, LevelsFollowThePolarity) {
    for (const bool active_low : {false, true}) {
        std::vector<bool> levels;
        {
            const auto config =
                parse_ptt(std::string("gpiod:gpiochip0:17") + (active_low ? ":active-low" : ""));
            auto ptt = chorus::gpio_ptt(config, std::make_unique<RecordedLine>(levels));
            ptt->set(true);
            ptt->set(false);
            ptt->set(true);
        }
        // For active_low the expected levels are low, high, low, high. The fourth comes from
        // destroying the Ptt while keyed; unlike the CM108 case, no level is set before the first
        // set() call.
        const bool on = !active_low, off = active_low;
        EXPECT_EQ(levels, (std::vector<bool>{on, off, on, off})) << active_low;
    }
    // The real library refuses a chip that is not there, and says which.
    try {
        chorus::open_ptt(parse_ptt("gpiod:nosuchchip:3"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("nosuchchip"), std::string::npos) << e.what();
    }
}
