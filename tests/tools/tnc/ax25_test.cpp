// AX.25 frames: the monitor line of each frame type, and hostile frames
// (cut short, bad extension bits, odd characters) refused with a reason
// instead of being read past their end.
#include "tnc/ax25.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ax25 = chorus::ax25;

namespace {

// The result is dereferenced unchecked, so text must be a valid address.
ax25::Address addr(const char *text) {
    return *ax25::parse_address(text);
}

std::vector<uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

// A frame with the given control byte and what follows it.
std::vector<uint8_t> with_control(bool command, std::vector<uint8_t> tail) {
    // With no digipeaters and no data the UI frame is 16 bytes: two addresses of 7, control and
    // pid. Cutting two leaves the bare address field, ready for the control byte under test.
    auto f = ax25::encode_ui(addr("DEST"), addr("SRC-3"), {}, 0, {});
    f.resize(f.size() - 2);  // control and pid
    if (!command) {
        // encode_ui marks a command by setting the top bit of the destination's last byte and
        // clearing the source's. A response has the two the other way round.
        f[6] &= 0x7F;   // destination C bit
        f[13] |= 0x80;  // source C bit
    }
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

}  // namespace

TEST(Ax25Monitor, EachFrameTypeReadsAsOperatorsExpect) {
    const ax25::Address digis[] = {addr("WIDE1-1"), addr("RELAY")};
    auto repeated = ax25::encode_ui(addr("CQ"), addr("N0CALL-7"), digis, 0xF0, bytes("hi\r\x01"));
    // The digipeaters follow the two 7-byte addresses, so the first one fills bytes 14 to 20 and
    // its repeated flag is the top bit of byte 20.
    repeated[20] |= 0x80;  // WIDE1-1 has repeated it
    struct Case {
        std::vector<uint8_t> frame;
        const char *line;
    };
    // In the control bytes 0x10 is the poll/final bit, shown as P in a command and F in a
    // response. 0xB1 is 101 1 0001: N(R)=5, final set, RR. 0x3F is SABM (0x2F) with that bit
    // added. 0xC7 matches no known type, so its hex value is printed.
    const Case cases[] = {
        {repeated, "N0CALL-7>CQ,WIDE1-1*,RELAY: <UI C pid=F0 len=4> hi<0x0D><0x01>"},
        {ax25::encode_ui(addr("APRS"), addr("AB1CDE-15"), {}, 0xF0, {}),
         "AB1CDE-15>APRS: <UI C pid=F0 len=0>"},
        // I frame N(R)=2 N(S)=5 with P: 010 1 101 0
        {with_control(true, {0x5A, 0xF0, 'x'}), "SRC-3>DEST: <I C R2 S5 P pid=F0 len=1> x"},
        {with_control(false, {0xB1}), "SRC-3>DEST: <RR R R5 F>"},
        {with_control(true, {0x09}), "SRC-3>DEST: <REJ C R0>"},
        {with_control(true, {0x3F}), "SRC-3>DEST: <SABM C P>"},
        {with_control(false, {0x73}), "SRC-3>DEST: <UA R F>"},
        {with_control(true, {0x53}), "SRC-3>DEST: <DISC C P>"},
        {with_control(true, {0xE3, 'a'}), "SRC-3>DEST: <TEST C len=1> a"},
        {with_control(true, {0xC7}), "SRC-3>DEST: <UC7 C>"},
    };
    for (const auto &c : cases) EXPECT_EQ(ax25::monitor_line(c.frame), c.line);
}

TEST(Ax25Parse, HostileFramesAreRefusedWithAReason) {
    // 17 bytes: destination 0 to 6, source 7 to 13, control 14, pid 15, data 16. The cuts at 10,
    // 14 and 15 bytes below therefore end inside the source, before the control byte and before
    // the pid.
    const auto good = ax25::encode_ui(addr("CQ"), addr("N0CALL"), {}, 0xF0, bytes("x"));
    auto extension_early = good;
    extension_early[6] |= 0x01;  // the destination claims to be the last address
    auto extension_in_call = good;
    // Characters are stored shifted left by one, so the low bit of a call sign byte must be 0.
    extension_in_call[2] |= 0x01;
    auto never_ends = good;
    // The parser goes on to read control, pid and data as a third address and finds three bytes
    // where it needs seven.
    never_ends[13] &= 0xFE;  // the source is not the last: address field runs on
    auto bad_char = good;
    bad_char[8] = '!' << 1;
    auto gap = good;
    gap[8] = ' ' << 1;  // "N CALL": padding inside a call sign
    // Eleven addresses are destination, source and nine digipeaters, one more than allowed. Each
    // block is the destination part of a frame, whose end bit is clear, so the bit has to be set
    // by hand in byte 76, the last of 77.
    std::vector<uint8_t> eleven_addresses;
    for (int i = 0; i < 11; ++i) {
        const auto a = ax25::encode_ui(addr("AAAAAA"), addr("B"), {}, 0, {});
        eleven_addresses.insert(eleven_addresses.end(), a.begin(), a.begin() + 7);
    }
    eleven_addresses.push_back(0x03);
    eleven_addresses[76] |= 0x01;  // the last address of eleven
    struct Case {
        std::vector<uint8_t> frame;
        const char *why;
    };
    const Case cases[] = {
        {{}, "address field cut short"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 10), "address field cut short"},
        {extension_early, "address field ends after the destination"},
        {extension_in_call, "address extension bit inside a call sign"},
        {never_ends, "address field cut short"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 14), "no control byte"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 15), "no protocol identifier"},
        {bad_char, "bad call sign character"},
        {gap, "bad call sign character"},
        {eleven_addresses, "more than 8 digipeaters"},
    };
    for (const auto &c : cases) {
        const auto r = ax25::parse(c.frame);
        EXPECT_FALSE(r.frame);
        EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error << " / " << c.why;
        EXPECT_EQ(ax25::monitor_line(c.frame).rfind("not AX.25 (", 0), 0u);
    }
}

TEST(Ax25Parse, EncodedUiFrameParsesBack) {
    const ax25::Address digis[] = {addr("A1"), addr("B2-2"), addr("C3-15")};
    // Lower case goes in to show that it is folded to upper case. An SSID of 0 is left out of the
    // text, hence plain SRC.
    const auto frame = ax25::encode_ui(addr("dest-1"), addr("Src"), digis, 0xCC, bytes("data"));
    const auto r = ax25::parse(frame);
    ASSERT_TRUE(r.frame) << r.error;
    EXPECT_EQ(ax25::to_string(r.frame->destination), "DEST-1");
    EXPECT_EQ(ax25::to_string(r.frame->source), "SRC");
    ASSERT_EQ(r.frame->digipeaters.size(), 3u);
    EXPECT_EQ(ax25::to_string(r.frame->digipeaters[2]), "C3-15");
    EXPECT_TRUE(r.frame->is_ui());
    EXPECT_EQ(r.frame->pid, 0xCC);
    EXPECT_EQ(r.frame->info, bytes("data"));
}

TEST(Ax25Address, TextFormsAcceptedAndRefused) {
    for (const char *good : {"N0CALL", "n0call-0", "A-15", "ABCDEF-9"})
        EXPECT_TRUE(ax25::parse_address(good)) << good;
    // A call has 1 to 6 letters or digits and the SSID runs from 0 to 15. "N0CALL-001" fails
    // although its value is in range: three digits are too many.
    for (const char *bad :
         {"", "-1", "ABCDEFG", "N0CALL-16", "N0CALL-", "N0 CALL", "N0CALL-1x", "N0CALL-001"})
        EXPECT_FALSE(ax25::parse_address(bad)) << bad;
}
