// PTT: the --ptt syntax, refusal of ports that cannot key anything, and the
// guarantee that a keyed transmitter is released on every way out.
#include "keying/ptt.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using chorus::Keying;
using chorus::parse_ptt;
using chorus::Ptt;
using chorus::PttOptions;
using M = PttOptions::Method;
using namespace std::chrono_literals;

TEST(PttParse, AcceptedForms) {
    struct Case {
        const char *text;
        M method;
        bool inverted;
        const char *port;
        int model;
        int baud;
    };
    const Case cases[] = {
        {"vox", M::vox, false, "", 0, 0},
        {"rts:/dev/ttyUSB0", M::rts, false, "/dev/ttyUSB0", 0, 0},
        {"-rts:/dev/ttyUSB0", M::rts, true, "/dev/ttyUSB0", 0, 0},
        {"dtr:/dev/ttyS0", M::dtr, false, "/dev/ttyS0", 0, 0},
        {"-dtr:/dev/ttyS0", M::dtr, true, "/dev/ttyS0", 0, 0},
        {"hamlib:2:localhost:4532", M::hamlib, false, "localhost:4532", 2, 0},
        {"hamlib:3073:/dev/ttyUSB1@19200", M::hamlib, false, "/dev/ttyUSB1", 3073, 19200},
        {"hamlib:1", M::hamlib, false, "", 1, 0},
    };
    for (const auto &c : cases) {
        const PttOptions s = parse_ptt(c.text);
        EXPECT_EQ(s.method, c.method) << c.text;
        EXPECT_EQ(s.inverted, c.inverted) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.model, c.model) << c.text;
        EXPECT_EQ(s.baud, c.baud) << c.text;
    }
}

TEST(PttParse, RejectedForms) {
    for (const char *bad : {"rts", "rts:", "cts:/dev/ttyS0", "hamlib:", "hamlib:x:localhost:4532",
                            "hamlib:-2", "hamlib:2:/dev/ttyS0@fast", "+rts:/dev/ttyS0"})
        EXPECT_THROW(parse_ptt(bad), std::invalid_argument) << bad;
}

TEST(PttOpen, PortsThatCannotKeyAreRefused) {
    // /dev/null opens but has no modem control lines: keying it would
    // silently do nothing, which on the air means never transmitting.
    EXPECT_THROW(chorus::open_ptt(parse_ptt("rts:/dev/null")), std::runtime_error);
    EXPECT_THROW(chorus::open_ptt(parse_ptt("dtr:/nonexistent/ttyS9")), std::runtime_error);
    EXPECT_THROW(chorus::open_ptt(parse_ptt("hamlib:999999:localhost:1")), std::runtime_error);
}

namespace {

class Recorder final : public Ptt {
public:
    std::vector<bool> calls;
    bool fail_on_key = false;
    void set(bool on) override {
        calls.push_back(on);
        if (on && fail_on_key) throw std::runtime_error("rig said no");
    }
    std::string describe() const override { return "recorder"; }
};

}  // namespace

TEST(PttKeying, ReleasedOnEveryWayOut) {
    Recorder r;
    {
        Keying k(r, 0ms);
        k.release(0ms);
    }
    EXPECT_EQ(r.calls, (std::vector<bool>{true, false}));

    r.calls.clear();
    try {
        Keying k(r, 0ms);
        throw std::runtime_error("audio device vanished");
    } catch (const std::runtime_error &) {}
    EXPECT_EQ(r.calls, (std::vector<bool>{true, false}));

    // A failed key command may have half-worked on the rig: release anyway.
    r.calls.clear();
    r.fail_on_key = true;
    EXPECT_THROW(Keying(r, 0ms), std::runtime_error);
    EXPECT_EQ(r.calls, (std::vector<bool>{true, false}));
}

TEST(PttKeying, DelaysAreWaitedInsideTheKeyedPeriod) {
    Recorder r;
    const auto t0 = std::chrono::steady_clock::now();
    {
        Keying k(r, 30ms);
        EXPECT_EQ(r.calls, (std::vector<bool>{true}));
        k.release(20ms);
    }
    // A lower bound only: the delays must not be skipped.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(r.calls, (std::vector<bool>{true, false}));
}
