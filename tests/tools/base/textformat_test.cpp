// Ids and numbers as text: state files, received-file names and key ids are
// named by these, so their form is what earlier files on disk rely on.
#include "base/textformat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

TEST(TextFormat, IdsAreSixteenLowerCaseDigitsReadBigEndianFromTheirBytes) {
    const std::array<uint8_t, 10> bytes{0x00, 0x1f, 0xa0, 0x7b, 0xff, 0x01, 0x80, 0x0c, 0xee, 0xdd};
    EXPECT_EQ(chorus::hex_bytes(bytes), "001fa07bff01800ceedd");
    EXPECT_EQ(chorus::leading_id(bytes), 0x001fa07bff01800cULL);
    EXPECT_EQ(chorus::hex_id(chorus::leading_id(bytes)), "001fa07bff01800c");
    EXPECT_EQ(chorus::hex_id(0), "0000000000000000");
    EXPECT_EQ(chorus::hex_id(UINT64_MAX), "ffffffffffffffff");
    EXPECT_EQ(chorus::hex_bytes({}), "");
}

TEST(TextFormat, NumbersComeOutWhateverTheirSize) {
    EXPECT_EQ(chorus::fixed(2.25, 1), "2.2");
    EXPECT_EQ(chorus::fixed(-0.04, 1), "-0.0");
    EXPECT_EQ(chorus::fixed(1e300, 0).size(), 301u);
    EXPECT_EQ(chorus::formatted("[%7.2f s] ", 3.14159), "[   3.14 s] ");
}

}  // namespace
