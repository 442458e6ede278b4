// AGW messages: headers taken apart whatever the reads' sizes, lengths
// checked before use, call-sign fields read within their ten bytes, and
// unproto requests turned into the frames they ask for or refused.
#include "tnc/agw.h"

#include <gtest/gtest.h>

#include <vector>

namespace agw = chorus::agw;

namespace {

// Builds a message as a client would send it, with defaults that pass the call-sign checks, so
// each test spells out just the part it is about.
agw::Message unproto(char kind, std::vector<uint8_t> data, const char *from = "N0CALL",
                     const char *to = "CQ") {
    agw::Message m;
    m.kind = kind;
    m.pid = 0xF0;
    m.call_from = from;
    m.call_to = to;
    m.data = std::move(data);
    return m;
}

// Lays out the start of a 'V' request's data: one count byte, then a fixed-width field per call,
// padded with zeros. A name as long as the field or longer fills it with no NUL.
std::vector<uint8_t> digipeaters(std::initializer_list<const char *> calls) {
    std::vector<uint8_t> v{static_cast<uint8_t>(calls.size())};
    for (const char *c : calls) {
        std::vector<uint8_t> field(agw::call_field_bytes, 0);
        for (std::size_t i = 0; c[i] && i < field.size(); ++i)
            field[i] = static_cast<uint8_t>(c[i]);
        v.insert(v.end(), field.begin(), field.end());
    }
    return v;
}

}  // namespace

TEST(AgwDecoder, MessagesComeOutWholeWhateverTheReads) {
    const auto a = agw::encode(unproto('M', {'h', 'i'}));
    const auto b = agw::encode(unproto('R', {}));
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    // The stream is 74 bytes: a 36-byte header with 2 of data, then a bare header. Reads of 36 end
    // right at the first header, so its data arrives with the start of the next message; 37 splits
    // the data itself, and 100 brings both messages in one read.
    for (std::size_t piece : {1u, 7u, 36u, 37u, 100u}) {
        agw::Decoder d;
        std::vector<agw::Message> got;
        for (std::size_t i = 0; i < stream.size(); i += piece)
            ASSERT_TRUE(d.feed(std::span(stream).subspan(i, std::min(piece, stream.size() - i)),
                               [&](const agw::Message &m) { got.push_back(m); }));
        // Must stop the test on failure, as the lines below index got.
        ASSERT_EQ(got.size(), 2u) << piece;
        EXPECT_EQ(got[0].kind, 'M');
        EXPECT_EQ(got[0].pid, 0xF0);
        EXPECT_EQ(got[0].call_from, "N0CALL");
        EXPECT_EQ(got[0].call_to, "CQ");
        EXPECT_EQ(got[0].data, (std::vector<uint8_t>{'h', 'i'}));
        EXPECT_EQ(got[1].kind, 'R');
    }
}

TEST(AgwDecoder, HostileHeaders) {
    // An announced length past the limit: refused before anything is kept,
    // and for good (the stream has no way back into step).
    auto huge = agw::encode(unproto('M', {}));
    // Bytes 28 to 31 hold the data length; with all four at 0xFF it is huge in either byte order.
    huge[28] = 0xFF, huge[29] = 0xFF, huge[30] = 0xFF, huge[31] = 0xFF;
    agw::Decoder d;
    int calls = 0;
    EXPECT_FALSE(d.feed(huge, [&](const agw::Message &) { ++calls; }));
    EXPECT_FALSE(d.feed(agw::encode(unproto('R', {})), [&](const agw::Message &) { ++calls; }));
    EXPECT_EQ(calls, 0);

    // Call-sign fields filled to the brim with no NUL stay within them.
    auto unterminated = agw::encode(unproto('R', {}));
    // The two ten-byte fields lie side by side, sender at 8 to 17 and addressee at 18 to 27, so a
    // read that ran on for a NUL would show up as a longer name.
    for (std::size_t i = 8; i < 28; ++i) unterminated[i] = 'A';
    agw::Decoder d2;
    d2.feed(unterminated, [&](const agw::Message &m) {
        EXPECT_EQ(m.call_from, "AAAAAAAAAA");
        EXPECT_EQ(m.call_to, "AAAAAAAAAA");
        ++calls;
    });
    // The refused decoder left the shared counter at 0, so 1 means that d2 delivered its message
    // exactly once.
    EXPECT_EQ(calls, 1);
}

TEST(AgwUnproto, FramesAndRefusals) {
    std::string error;
    const auto via = agw::unproto_frame(unproto('V',
                                                [] {
                                                    auto v = digipeaters({"WIDE1-1", "WIDE2-2"});
                                                    // The byte after the last field is the frame's
                                                    // payload, hence len=1 in the monitor line.
                                                    v.push_back('x');
                                                    return v;
                                                }()),
                                        error);
    ASSERT_TRUE(via) << error;
    EXPECT_EQ(chorus::ax25::monitor_line(*via), "N0CALL>CQ,WIDE1-1,WIDE2-2: <UI C pid=F0 len=1> x");

    struct Case {
        agw::Message m;
        const char *why;
    };
    // All nine fields are present (1 + 9 * 10 = 91 bytes), so it is the count that gets refused:
    // AX.25 takes at most eight digipeaters.
    auto nine = digipeaters({"A", "B", "C", "D", "E", "F", "G", "H", "I"});
    auto short_list = digipeaters({"A", "B"});
    // The count still says two, which needs 21 bytes.
    short_list.resize(15);
    const Case cases[] = {
        {unproto('M', {}, "N0CALL", "TOOLONGCALL"), "bad call sign"},
        {unproto('M', {}, "", "CQ"), "bad call sign"},
        {unproto('V', {}), "no digipeater count"},
        {unproto('V', nine), "does not fit"},
        {unproto('V', short_list), "does not fit"},
        {unproto('V', digipeaters({"WIDE1-99"})), "bad digipeater"},
    };
    for (const auto &c : cases) {
        // Keeps the text of an earlier case from satisfying this one.
        error.clear();
        EXPECT_FALSE(agw::unproto_frame(c.m, error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error << " / " << c.why;
    }
}

TEST(AgwMonitor, KindFollowsTheFrame) {
    const auto ui = chorus::ax25::encode_ui(*chorus::ax25::parse_address("CQ"),
                                            *chorus::ax25::parse_address("N0CALL"), {}, 0xF0, {});
    auto sabm = ui;
    // With no digipeaters the two addresses take 14 bytes, so byte 14 is the control field; the
    // cut drops the PID, which a SABM lacks. 0x3F is SABM with the poll bit set.
    sabm.resize(15);
    sabm[14] = 0x3F;
    auto info = ui;
    // A clear lowest bit in the control field makes it an information frame.
    info[14] = 0x00;
    EXPECT_EQ(agw::monitor_message(ui, false, "12:00:00")->kind, 'U');
    // The same bytes as the line above: the flag alone turns 'U' into 'T'.
    EXPECT_EQ(agw::monitor_message(ui, true, "12:00:00")->kind, 'T');
    EXPECT_EQ(agw::monitor_message(sabm, false, "12:00:00")->kind, 'S');
    EXPECT_EQ(agw::monitor_message(info, false, "12:00:00")->kind, 'I');
    EXPECT_FALSE(agw::monitor_message(std::vector<uint8_t>{1, 2, 3}, false, "12:00:00"));
}
