/*
 * Checks that frames come back unchanged from encode and parse, that parse refuses damaged bytes,
 * that call signs and repair requests keep to their limits, and how link results move the rung.
 * One filled-in answer frame is the shared sample: the round trip, the damage cases and the air
 * time bound all start from it. Apart from the empty input, each damage case changes one byte or
 * the length of that valid encoding, so a failure points to one check.
 */
#include "arq/arqframe.h"

#include <gtest/gtest.h>

#include "arq/arqladder.h"

namespace chorus::arq {
namespace {

Frame answer_frame() {
    Frame f = make_frame(Kind::answer, 0xBEEF, "DL1ABC-10", "N0CALL");
    // The eight bytes of the file value all differ, so a swapped byte order would show; the
    // negative S/N, -3.5 dB in tenths, tests the sign.
    f.answer = Answer{.file = 0x0123456789ABCDEFull,
                      .burst = 7,
                      .status = Status::need,
                      .next_rung = 3,
                      .snr_tenths = -35,
                      .corrections_permille = 12,
                      .frames_good = 9,
                      .frames_bad = 2,
                      .needed = 4,
                      .request = "3, 7-9, g0-2:5@40"};
    return f;
}

TEST(ArqFrame, EveryKindRoundTrips) {
    std::vector<Frame> frames;
    for (Kind k : {Kind::connect, Kind::accept, Kind::poll, Kind::disconnect, Kind::bye}) {
        Frame f = make_frame(k, 42, "N0CALL", "W1AW/P");
        f.rung = k == Kind::accept ? 2 : 0;
        // 513 is 0x0201: its two bytes differ, so neither a swap nor a cut to one byte goes
        // unnoticed.
        f.poll_burst = k == Kind::poll ? 513 : 0;
        frames.push_back(f);
    }
    Frame b = make_frame(Kind::burst, 1, "N0CALL", "W1AW");
    // The file and number fields have every bit set, and 300 frames do not fit in one byte.
    b.burst = Burst{.file = ~0ull, .number = 65535, .rung = 6, .frames = 300, .air_ms = 9999};
    frames.push_back(b);
    frames.push_back(answer_frame());
    for (const Frame &f : frames) {
        const auto back = parse(encode(f));
        // Must be an ASSERT, as the next line dereferences the result.
        ASSERT_TRUE(back) << kind_name(f.kind);
        EXPECT_EQ(*back, f) << kind_name(f.kind);
    }
    // The call signs travel in the clear: a monitoring station reads them.
    const Bytes bytes = encode(answer_frame());
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("DL1ABC-10"), std::string::npos);
    EXPECT_NE(text.find("N0CALL"), std::string::npos);
}

TEST(ArqFrame, MalformedFramesAreRefused) {
    const Bytes good = encode(answer_frame());
    struct Case {
        const char *what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    auto changed = [&good](std::size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    cases.push_back({"other type", changed(0, 'F')});
    cases.push_back({"other version", changed(1, 2)});
    cases.push_back({"unknown kind", changed(2, 'Z')});
    cases.push_back({"call length beyond the limit", changed(5, 11)});
    cases.push_back({"lower case in a call", changed(6, 'd')});
    // Status byte: after type, version, kind, session, two calls, file, burst.
    const std::size_t status_at = 5 + 1 + 9 + 1 + 6 + 8 + 2;
    cases.push_back({"unknown status", changed(status_at, status_count)});
    cases.push_back({"letters in the request", changed(good.size() - 1, 'x')});
    // The shortened request ends in "@4", still permitted characters, so a check of characters
    // alone would not refuse it.
    Bytes cut = good;
    cut.pop_back();
    cases.push_back({"cut short", cut});
    Bytes longer = good;
    longer.push_back(0);
    cases.push_back({"trailing byte", longer});
    for (const auto &c : cases) EXPECT_FALSE(parse(c.bytes)) << c.what;
}

TEST(ArqFrame, CallSigns) {
    EXPECT_EQ(normal_call("dl1abc-10"), "DL1ABC-10");
    for (const char *bad : {"", "DL1ABC-1000", "DL 1ABC", "DL1ABC\n", "../x"})
        EXPECT_FALSE(normal_call(bad)) << bad;
    // make_frame takes the bad call without complaint; the check comes in encode, which throws.
    Frame f = make_frame(Kind::connect, 1, "not a call", "N0CALL");
    EXPECT_THROW(encode(f), std::invalid_argument);
}

TEST(ArqFrame, LongRequestsAreCutAtAnEntry) {
    std::string request;
    for (int i = 0; request.size() < 400; ++i) request += (i ? ", " : "") + std::to_string(i * 3);
    const std::string cut = cut_request(request);
    ASSERT_LE(cut.size(), max_request);
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    EXPECT_EQ(request.rfind(cut, 0), 0u);
    // A separator must follow the cut, so no number is split: "12" may not become "1". An empty or
    // uncut result fails here too.
    EXPECT_EQ(request.substr(cut.size(), 2), ", ");
    EXPECT_EQ(cut_request("1, 2"), "1, 2");
}

TEST(ArqLadder, StepsDownOnFailureAndUpAfterTwoCleanBursts) {
    struct Case {
        const char *what;
        uint8_t from;
        std::vector<BurstResult> bursts;
        uint8_t want;
    };
    const BurstResult clean{.heard = true, .expected = 10, .good = 10};
    const BurstResult lost{.heard = false, .expected = 10, .good = 0};
    // 4 of 12 frames lost is a third and steps down; the 1 in 10 lost below only restarts the
    // count of clean bursts.
    const BurstResult quarter{.heard = true, .expected = 12, .good = 8};
    const BurstResult few{.heard = true, .expected = 10, .good = 9};
    const uint8_t top = static_cast<uint8_t>(ladder().size() - 1);
    const std::vector<Case> cases = {
        {"one clean burst keeps the rung", 2, {clean}, 2},
        {"two clean bursts step up", 2, {clean, clean}, 3},
        {"a few losses keep the rung and restart the count", 2, {clean, few, clean}, 2},
        {"a burst not heard steps down", 2, {lost}, 1},
        {"a third of the frames lost steps down", 2, {quarter}, 1},
        {"never below the bottom", 0, {lost, lost}, 0},
        {"never above the top", top, {clean, clean, clean, clean}, top},
    };
    for (const auto &c : cases) {
        // A new Stepper for each case, so no clean burst counts towards the next one.
        Stepper s(c.from);
        for (const auto &b : c.bursts) s.after(b);
        EXPECT_EQ(s.rung(), c.want) << c.what;
    }
}

TEST(ArqLadder, ControlRungIsTheSlowestAndBurstsFitTheirLength) {
    const auto rungs = ladder();
    const std::vector<Bytes> control{encode(answer_frame())};
    const double control_air = air_seconds(control_rung, control);
    // The comparison is strict and skips only rung 0, so it holds only if control_rung is 0.
    for (unsigned r = 1; r < rungs.size(); ++r)
        EXPECT_LT(air_seconds(r, control), control_air) << rungs[r].name;
    // A control frame is short enough to leave room for the answer's wait.
    EXPECT_LT(control_air, 6.0);
}

}  // namespace
}  // namespace chorus::arq
