// Text from outside shown on a terminal or to a control client: nothing in
// it acts as a control character, and every byte can be told from the text.
#include "base/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, ControlCharactersAndBytesThatAreNotUtf8AreWrittenOut) {
    struct Case {
        std::string in, out;
    };
    for (const auto &c : {
             Case{"report.txt", "report.txt"},
             Case{"x\nEVENT CALL ENDED", "x\\x0AEVENT CALL ENDED"},
             Case{"\x1b[2Jevil", "\\x1B[2Jevil"}, Case{std::string("nul\0x", 5), "nul\\x00x"},
             Case{"del\x7f", "del\\x7F"},
             Case{"\xc2\x9b"
                  "2J",
                  "\\xC2\\x9B2J"},  // U+009B, a one-character ESC [
             Case{"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},  // kept
             Case{"bad\xff\xc3", "bad\\xFF\\xC3"},                                      // not UTF-8
             Case{"\xc0\xaf", "\\xC0\\xAF"},           // an overlong '/'
             Case{"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
             Case{"a\\x0A", "a\\\\x0A"},               // a backslash is doubled
         })
        EXPECT_EQ(chorus::escape_controls(c.in), c.out) << c.in;
}

}  // namespace
