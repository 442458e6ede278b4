// Configuration strings as the host passes them to the config functions:
// conversion, limits per item and direction, and the derived rates.
#include "iface/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "chorus.h"
#include "iface/instances.h"

namespace {

// The converter has its own parser because the C library's unsigned long is
// 64 bits wide here: these cases tell the two apart.
TEST(Config, ConvertsLikeA32BitUnsignedWithAutomaticBase) {
    struct convcase {
        const char *text;
        uint32_t value;
    };
    const convcase cases[] = {
        {"2500", 2500},
        {"0x3e8", 1000},
        {"0X3E8", 1000},
        {"0x1fz", 31},  // stops at the first non-digit of the base
        {"010", 8},     // leading 0: octal
        {"0777", 511},
        {"08", 0},  // 8 is no octal digit
        {"0", 0},
        {"0x", 0},  // prefix without digits: the 0 alone
        {"0xg", 0},
        {"", 0},
        {"xyz", 0},
        {"12abc", 12},
        {"  +12", 12},
        {"\t\n\v\f\r 7", 7},
        {"+-1", 0},  // one sign only
        {"- 1", 0},
        {"-1", 4294967295u},  // negated modulo 2^32
        {"-0x10", 0xfffffff0u},
        {"-4294967295", 1},
        {"2147483648", 2147483648u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},  // saturates instead of wrapping
        {"-4294967296", 4294967295u},
        {"0x100000000", 4294967295u},
        {"99999999999999999999999999", 4294967295u},
    };
    for (const convcase &c : cases) EXPECT_EQ(configvalue(c.text), c.value) << '"' << c.text << '"';
}

// Configuration item `index` as stored in a transmitter or receiver record.
template <typename core>
int64_t item(const core &c, int index) {
    const int64_t stored[5] = {c.bitrate, c.interleaver.depth, c.code.fectype, c.tunelen, c.prelen};
    return stored[index];
}

// Every item with every direction, through the exported config functions:
// the stored value after conversion and limiting.
TEST(Config, StoresEachItemWithinItsLimits) {
    enum class dir { demod, mod, both };
    struct itemcase {
        dir d;
        int index;
        const char *text;  // null: default
        int64_t stored;
    };
    const itemcase cases[] = {
        // bitrate, unsigned 1000..5000
        {dir::both, 0, nullptr, 2500},
        {dir::both, 0, "0x3e8", 1000},
        {dir::both, 0, "010", 1000},
        {dir::both, 0, "-1", 5000},  // 4294967295 as unsigned
        {dir::both, 0, "xyz", 1000},
        {dir::both, 0, "999", 1000},
        {dir::both, 0, "5001", 5000},
        {dir::both, 0, "3125", 3125},
        {dir::both, 0, "4294967296", 5000},
        // depth, signed 0..16
        {dir::both, 1, nullptr, 8},
        {dir::both, 1, "-1", 0},
        {dir::both, 1, "0", 0},
        {dir::both, 1, "0x10", 16},
        {dir::both, 1, "17", 16},
        {dir::both, 1, "2147483647", 16},
        {dir::both, 1, "2147483648", 0},  // negative as a signed 32-bit value
        {dir::both, 1, "4294967296", 0},
        // fectype, signed 0..3
        {dir::both, 2, nullptr, 3},
        {dir::both, 2, "-1", 0},
        {dir::both, 2, "1", 1},
        {dir::both, 2, "4", 3},
        {dir::both, 2, "3000000000", 0},
        // tunelen, unsigned, upper limit only
        {dir::demod, 3, nullptr, 16},
        {dir::demod, 3, "0", 0},
        {dir::demod, 3, "33", 32},
        {dir::demod, 3, "-1", 32},
        {dir::mod, 3, nullptr, 32},
        {dir::mod, 3, "0", 0},
        {dir::mod, 3, "65", 64},
        {dir::mod, 3, "-1", 64},
        // prelen, unsigned
        {dir::demod, 4, nullptr, 16},
        {dir::demod, 4, "xyz", 8},
        {dir::demod, 4, "33", 32},
        {dir::demod, 4, "-1", 32},
        {dir::mod, 4, nullptr, 32},
        {dir::mod, 4, "xyz", 16},
        {dir::mod, 4, "20", 20},
        {dir::mod, 4, "65", 64},
        {dir::mod, 4, "-1", 64},
    };
    for (const itemcase &c : cases) {
        const char *params[5] = {};
        params[c.index] = c.text;
        const std::string where = std::to_string(c.index) + " " + (c.text ? c.text : "(null)");
        int samprate = 0;
        if (c.d != dir::mod) {
            demodstate *s = demodconfig(&samprate, params);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(item(s->rxcore, c.index), c.stored) << "demodulator " << where;
            EXPECT_EQ(s->rxcore.owner, s);
            demodkill(s);
        }
        if (c.d != dir::demod) {
            modstate *s = modconfig(&samprate, params);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(item(s->txcore, c.index), c.stored) << "modulator " << where;
            EXPECT_EQ(s->txcore.owner, s);
            modkill(s);
        }
    }
}

TEST(Config, NullParamsGiveDefaultsAndThePreferredRate) {
    int rxrate = 0, txrate = 0;
    const char *const none[5] = {};
    demodstate *d = demodconfig(&rxrate, none);
    modstate *m = modconfig(&txrate, none);
    EXPECT_EQ(rxrate, 8000);
    EXPECT_EQ(txrate, 8000);
    EXPECT_EQ(d->rxcore.tunelen, 16u);
    EXPECT_EQ(m->txcore.tunelen, 32u);
    // Not set before init: the callbacks and the rate-dependent values.
    EXPECT_EQ(d->rxstate, nullptr);
    EXPECT_EQ(m->txread, nullptr);
    EXPECT_EQ(m->txcore.bufsize, 0u);
    EXPECT_EQ(m->txcore.code.wordbits, 0u);
    demodkill(d);
    modkill(m);
}

// 3.2 x bitrate rounded: .6 and .8 go up, .2 and .4 down. The product is
// formed with F, the float nearest 16/15, yet must round like the fraction.
TEST(Config, PreferredRateIsBitrateTimesThreePointTwoRounded) {
    const auto expected = [](uint32_t bitrate) {
        return static_cast<int>((32 * bitrate + 5) / 10);
    };
    for (uint32_t bitrate = 1000; bitrate <= 5000; ++bitrate) {
        ASSERT_EQ(preferredsamprate(bitrate), expected(bitrate)) << bitrate;
        ASSERT_TRUE(samprateok(static_cast<uint32_t>(expected(bitrate)))) << bitrate;
    }
    // Both config functions report it, for each kind of fraction.
    for (const uint32_t bitrate : {1000u, 1001u, 1002u, 1003u, 1004u, 2500u, 4999u, 5000u}) {
        const std::string text = std::to_string(bitrate);
        const char *params[5] = {text.c_str()};
        int rxrate = 0, txrate = 0;
        demodkill(demodconfig(&rxrate, params));
        modkill(modconfig(&txrate, params));
        EXPECT_EQ(rxrate, expected(bitrate)) << bitrate;
        EXPECT_EQ(txrate, expected(bitrate)) << bitrate;
    }
}

// At the preferred rate one hop is just under or just over 96 samples: the
// buffer needs 111 where the rate was rounded down (or F's excess makes
// the ratio fall short of 3, as at 2500 bit/s) and 112 where it was rounded up.
TEST(Config, BufsizeAtThePreferredRate) {
    EXPECT_EQ(bufsizefor(8000, 2500), 111u);
    for (uint32_t bitrate = 1000; bitrate <= 5000; ++bitrate) {
        const auto rate = static_cast<uint32_t>(preferredsamprate(bitrate));
        const bool roundedup = (32 * bitrate) % 10 >= 6;
        ASSERT_EQ(bufsizefor(rate, bitrate), roundedup ? 112u : 111u) << bitrate;
    }
    EXPECT_LE(bufsizefor(maxsamprate, 1000), maxbufsize);

    // modinit stores it: 3209.6 Hz rounds up to 3210 at 1003 bit/s.
    for (const auto &[bitrate, size] : {std::pair{"2500", 111u}, std::pair{"1003", 112u}}) {
        const char *params[5] = {bitrate};
        int rate = 0;
        modstate *m = modconfig(&rate, params);
        modinit(m, static_cast<unsigned>(rate));
        EXPECT_EQ(m->txcore.bufsize, size) << bitrate;
        modkill(m);
    }
}

}  // namespace
