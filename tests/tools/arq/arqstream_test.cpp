// Two ends of a stream link through a simulated half-duplex path that
// loses frames: bytes both ways in order, the turn, flow control, the
// ways a link ends, and frames that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "arq/arqstream.h"
#include "support/arqwire.h"
#include "support/randombytes.h"

namespace chorus::arq {
namespace {

// One station and the program on top of it: what it was given to send,
// what arrived, and how its link went.
struct Host {
    Host(const std::string &call, std::string *log, LinkTiming timing = {},
         std::size_t capacity = 64 * 1024)
        : end(StreamOptions{.call = call,
                            .timing = timing,
                            .receive_capacity = capacity,
                            .drain_limit = 20,
                            .answers =
                                [this](const std::string &to) { return listening && to == me; }},
              StreamHandlers{
                  .linked = [this](const std::string &, const std::string &,
                                   bool holding) { linked = true, held_first = holding; },
                  .turn = [this](bool holding) { turns += holding ? 1 : 0; },
                  .received =
                      [this] {
                          if (!reading) return;
                          const auto b = end.take_received();
                          got.insert(got.end(), b.begin(), b.end());
                      },
                  .unconfirmed = [this](std::size_t n) { unconfirmed = n; },
                  .ended = [this](const std::string &why) { ended = why; }},
              [log, call](const std::string &l) { *log += call + ": " + l + "\n"; }),
          me(call) {}
    void read_now() {
        reading = true;
        const auto b = end.take_received();
        got.insert(got.end(), b.begin(), b.end());
    }
    StreamEnd end;
    std::string me;
    bool listening = true;
    bool reading = true;
    bool linked = false, held_first = false;
    int turns = 0;
    std::vector<uint8_t> got;
    std::size_t unconfirmed = 0;
    std::string ended;
};

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// A conversation as mail programs hold one: the called station greets,
// then each side answers what the other said, one message at a time.
struct Dialogue {
    std::vector<std::pair<int, Bytes>> lines;  // side (0 caller, 1 called), bytes
    std::size_t next = 0;
    std::size_t expected[2] = {0, 0};  // bytes each side should have by now
    // Sends the next line once its sender has everything said to it.
    void step(Host *hosts[2]) {
        if (next >= lines.size()) return;
        const auto &[side, bytes] = lines[next];
        if (!hosts[side]->linked || hosts[side]->got.size() < expected[side]) return;
        if (!hosts[side]->end.send(bytes)) return;
        expected[1 - side] += bytes.size();
        ++next;
    }
};

Bytes joined(const Dialogue &d, int to) {
    Bytes all;
    for (const auto &[side, b] : d.lines)
        if (side != to) all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST(ArqStream, ADialogueArrivesInOrderBothWaysOverLossyPaths) {
    struct Case {
        double loss_ab, loss_ba;
    };
    for (const Case c : {Case{0, 0}, Case{0.3, 0}, Case{0.15, 0.3}}) {
        std::string log;
        Host a("N0CALL", &log), b("W1AW", &log);
        Host *hosts[2] = {&a, &b};
        Dialogue d;
        d.lines = {{1, text("[greeting]\r")},  {0, random_bytes(600, 1)}, {1, text("FS Y\r")},
                   {0, random_bytes(5000, 2)},  // a message over several transmissions
                   {1, random_bytes(900, 3)},  {0, text("FQ\r")}};
        Wire wire(a.end, b.end, 11);
        wire.loss[0] = c.loss_ab;
        wire.loss[1] = c.loss_ba;
        ASSERT_TRUE(a.end.call("W1AW", 10, 77, 0));
        wire.run([&] {
            d.step(hosts);
            if (d.next == d.lines.size() && a.got.size() == d.expected[0] &&
                b.got.size() == d.expected[1] && a.end.unconfirmed() == 0)
                a.end.disconnect(wire.now());
            return !a.ended.empty() && !b.ended.empty();
        });
        SCOPED_TRACE(log);
        EXPECT_EQ(a.got, joined(d, 0));
        EXPECT_EQ(b.got, joined(d, 1));
        EXPECT_TRUE(b.held_first) << "the called station speaks first";
        if (c.loss_ab > 0.2) {
            EXPECT_NE(log.find("next robust"), std::string::npos) << "never stepped down";
        }
        EXPECT_GE(a.turns, 2) << "the turn came to the caller for each of its lines";
        // Over a lossy path the disconnect or its confirmation may be lost
        // for longer than the client waits.
        if (c.loss_ab == 0 && c.loss_ba == 0)
            EXPECT_EQ(a.ended, "disconnected");
        else
            EXPECT_TRUE(a.ended == "disconnected" ||
                        a.ended == "disconnect not confirmed by W1AW within 25 s")
                << a.ended;
        EXPECT_EQ(b.ended, "N0CALL disconnected");
        // Every stream transmission opens with a header naming its sender.
        for (int side = 0; side < 2; ++side)
            for (const auto &t : wire.sent[side]) {
                const auto f = parse(t.frames.front());
                ASSERT_TRUE(f);
                EXPECT_EQ(f->from, side == 0 ? "N0CALL" : "W1AW");
            }
    }
}

// Both ends measure the S/N of what they hear: the first data goes at the
// setting the open showed, answers at the fast control setting where it
// holds, and losses far beyond what noise explains move the data to a
// robust rate.
TEST(ArqStream, SettingsFollowTheMeasuredSnrAndTheLosses) {
    struct Case {
        double snr_3k_db, loss_ab;
        bool first_fastest;  // the caller's first data at the fastest setting
        uint8_t answers;     // the setting of the called station's answers
    };
    for (const Case c :
         {Case{20, 0, true, robust_strong_rung}, Case{20, 0.4, true, robust_strong_rung},
          Case{0, 0, false, control_rung}}) {
        std::string log;
        Host a("N0CALL", &log), b("W1AW", &log);
        Wire wire(a.end, b.end, 5);
        wire.snr_3k_db = c.snr_3k_db;
        wire.loss[0] = c.loss_ab;
        ASSERT_TRUE(a.end.call("W1AW", 10, 12, 0));
        const Bytes data = random_bytes(12000, 6);
        bool sent = false;
        wire.run([&] {
            if (a.linked && !sent) sent = a.end.send(data);
            return b.got.size() == data.size();
        });
        SCOPED_TRACE(log);
        ASSERT_EQ(b.got, data);
        std::vector<uint8_t> data_rungs, answer_rungs;
        for (const auto &t : wire.sent[0])
            if (t.frames.size() > 1) data_rungs.push_back(t.rung);
        for (const auto &t : wire.sent[1])
            if (t.frames.size() == 1) answer_rungs.push_back(t.rung);
        ASSERT_FALSE(data_rungs.empty());
        ASSERT_GE(answer_rungs.size(), 2u);
        const uint8_t fastest = static_cast<uint8_t>(ladder().size() - 1);
        EXPECT_EQ(data_rungs.front() == fastest, c.first_fastest);
        EXPECT_EQ(answer_rungs.front(), control_rung) << "the welcome goes at the most robust";
        EXPECT_EQ(answer_rungs.back(), c.answers);
        if (c.loss_ab > 0) {
            EXPECT_TRUE(ladder()[data_rungs.back()].robust()) << "fades kept the block code";
            EXPECT_NE(log.find("fading"), std::string::npos);
        }
    }
}

// At 1 dB robust-strong carries the most data, but loses a third of what
// it sends: a long message goes at it, a short one (all that is to send
// in a few segments) at robust-slow, whose longer air costs less than the
// wait for an answer that does not come.
TEST(ArqStream, AShortTransmissionGoesAtTheSettingThatGetsItAcrossSoonest) {
    std::string log;
    Host a("N0CALL", &log), b("W1AW", &log);
    Wire wire(a.end, b.end, 8);
    wire.snr_3k_db = 1;
    ASSERT_TRUE(a.end.call("W1AW", 10, 13, 0));
    const Bytes line = text("FF\r"), data = random_bytes(6000, 7);
    bool sent_line = false, sent_data = false;
    wire.run([&] {
        if (a.linked && !sent_line) sent_line = a.end.send(line);
        if (b.got.size() == line.size() && !sent_data) sent_data = a.end.send(data);
        return b.got.size() == line.size() + data.size();
    });
    SCOPED_TRACE(log);
    std::vector<uint8_t> data_rungs;
    for (const auto &t : wire.sent[0])
        if (t.frames.size() > 1) data_rungs.push_back(t.rung);
    ASSERT_GE(data_rungs.size(), 3u);
    EXPECT_EQ(data_rungs.front(), control_rung) << "the short line";
    EXPECT_EQ(data_rungs[1], robust_strong_rung) << "the long message";
}

// An answer goes fast where the S/N allows; asked for again, as its first
// went unheard, at the most robust setting.
TEST(ArqStream, AnAnswerAskedForAgainGoesAtTheMostRobustSetting) {
    std::string log;
    Host a("N0CALL", &log), b("W1AW", &log);
    Wire wire(a.end, b.end, 9);
    wire.snr_3k_db = 20;
    wire.loss[1] = 0.5;
    ASSERT_TRUE(a.end.call("W1AW", 10, 14, 0));
    const Bytes data = random_bytes(6000, 8);
    bool sent = false;
    wire.run([&] {
        if (a.linked && !sent) sent = a.end.send(data);
        return b.got.size() == data.size();
    });
    SCOPED_TRACE(log);
    std::map<uint16_t, std::vector<uint8_t>> answers;  // rungs of each answer, in order
    for (const auto &t : wire.sent[1])
        if (const auto f = parse(t.frames.front());
            f && f->kind == Kind::stream && f->stream.answers > 0 && f->stream.segments == 0)
            answers[f->stream.answers].push_back(t.rung);
    bool repeated = false;
    for (const auto &[number, rungs] : answers) {
        EXPECT_EQ(rungs.front(), robust_strong_rung) << "answer to " << number;
        for (std::size_t i = 1; i < rungs.size(); ++i, repeated = true)
            EXPECT_EQ(rungs[i], control_rung) << "answer to " << number << " again";
    }
    EXPECT_TRUE(repeated) << "no answer was asked for again";
}

TEST(ArqStream, AStationWithBytesWhileReceivingGetsTheTurnWhenTheOtherIsDone) {
    std::string log;
    Host a("N0CALL", &log), b("W1AW", &log);
    Wire wire(a.end, b.end, 3);
    ASSERT_TRUE(a.end.call("W1AW", 5, 9, 0));
    const Bytes big = random_bytes(8000, 4), reply = random_bytes(300, 5);
    bool sent_big = false, sent_reply = false;
    double reply_done = -1, big_done = -1;
    wire.run([&] {
        if (a.linked && !sent_big) sent_big = a.end.send(big);
        // The called station has its bytes while the caller's still come.
        if (b.got.size() >= 1000 && !sent_reply) sent_reply = b.end.send(reply);
        if (big_done < 0 && b.got.size() == big.size()) big_done = wire.now();
        if (reply_done < 0 && a.got.size() == reply.size()) reply_done = wire.now();
        return reply_done >= 0;
    });
    SCOPED_TRACE(log);
    EXPECT_EQ(b.got, big);
    EXPECT_EQ(a.got, reply);
    EXPECT_LT(big_done, reply_done) << "the turn passed before the holder was done";
    EXPECT_NE(log.find("W1AW: transmission 1"), std::string::npos) << "B never took the turn";
}

TEST(ArqStream, FlowControlHoldsTheSenderWhileTheReaderIsSlow) {
    std::string log;
    Host a("N0CALL", &log), b("W1AW", &log, {}, 2048);
    b.reading = false;
    Wire wire(a.end, b.end, 5);
    ASSERT_TRUE(a.end.call("W1AW", 5, 3, 0));
    const Bytes data = random_bytes(6000, 6);
    bool sent = false;
    std::size_t most_waiting = 0;
    wire.run(
        [&] {
            if (a.linked && !sent) sent = a.end.send(data);
            return false;
        },
        200);
    // Without a reader the link carries no more than the window.
    most_waiting = b.end.take_received().size();
    EXPECT_LE(most_waiting, 2048u);
    EXPECT_GT(most_waiting, 0u);
    EXPECT_GT(a.end.unconfirmed(), data.size() - 2048 - 1);
    b.got.assign(data.begin(), data.begin() + static_cast<long>(most_waiting));
    b.read_now();
    wire.run([&] { return b.got.size() == data.size() && a.end.unconfirmed() == 0; }, 1200);
    SCOPED_TRACE(log);
    EXPECT_EQ(b.got, data);
    EXPECT_EQ(a.unconfirmed, 0u) << "the sender was not told all arrived";
}

TEST(ArqStream, AbortEndsAtOnceAndTheOtherStationFollows) {
    std::string log;
    Host a("N0CALL", &log), b("W1AW", &log);
    Wire wire(a.end, b.end, 7);
    ASSERT_TRUE(a.end.call("W1AW", 5, 4, 0));
    bool sent = false, aborted = false;
    double at = 0;
    wire.run([&] {
        if (a.linked && !sent) sent = a.end.send(random_bytes(20000, 7));
        if (!aborted && b.got.size() > 2000) {
            a.end.abort(wire.now());
            aborted = true;
            at = wire.now();
            EXPECT_EQ(a.ended, "aborted");
            EXPECT_EQ(a.end.phase(), StreamEnd::Phase::idle);
        }
        return !b.ended.empty();
    });
    SCOPED_TRACE(log);
    EXPECT_EQ(b.ended, "N0CALL disconnected");
    EXPECT_LT(wire.now() - at, 40);
}

TEST(ArqStream, ARestartedStationTellsTheOtherToCallAgain) {
    std::string log;
    Host a("N0CALL", &log), b("W1AW", &log), b2("W1AW", &log);
    Wire wire(a.end, b.end, 8);
    ASSERT_TRUE(a.end.call("W1AW", 5, 5, 0));
    bool sent = false, restarted = false;
    double at = 0;
    wire.run([&] {
        if (a.linked && !sent) sent = a.end.send(random_bytes(20000, 8));
        if (!restarted && b.got.size() > 1000) {
            wire.replace(1, b2.end);  // the station starts afresh, knowing nothing
            restarted = true;
            at = wire.now();
        }
        return !a.ended.empty();
    });
    SCOPED_TRACE(log);
    EXPECT_EQ(a.ended, "W1AW no longer has the link");
    // Told at the next exchange, not after the tries ran out.
    EXPECT_LT(wire.now() - at, 30);
}

TEST(ArqStream, SilenceEndsTheLinkOnBothSides) {
    std::string log;
    LinkTiming timing;
    timing.tries = 3;
    timing.idle_timeout = 90;
    Host a("N0CALL", &log, timing), b("W1AW", &log, timing);
    Wire wire(a.end, b.end, 9);
    wire.silent_from = 30;
    ASSERT_TRUE(a.end.call("W1AW", 5, 6, 0));
    bool sent = false;
    wire.run([&] {
        if (a.linked && !sent) sent = a.end.send(random_bytes(20000, 9));
        return !a.ended.empty() && !b.ended.empty();
    });
    SCOPED_TRACE(log);
    EXPECT_EQ(a.ended, "no answer from W1AW after 3 tries");
    EXPECT_EQ(b.ended, "N0CALL silent for 90 s");
}

TEST(ArqStream, CallsThatFindNobodyEndAfterTheirTries) {
    struct Case {
        const char *what;
        bool listening;
        const char *to;
    };
    for (const Case c :
         {Case{"not listening", false, "W1AW"}, Case{"another call", true, "K1ABC"}}) {
        std::string log;
        Host a("N0CALL", &log), b("W1AW", &log);
        b.listening = c.listening;
        Wire wire(a.end, b.end, 10);
        ASSERT_TRUE(a.end.call(c.to, 3, 7, 0));
        wire.run([&] { return !a.ended.empty(); });
        SCOPED_TRACE(log);
        EXPECT_EQ(a.ended, std::string("no answer to the call from ") + c.to + " after 3 tries")
            << c.what;
        EXPECT_FALSE(b.linked) << c.what;
    }
}

// Mail clients give a disconnect 30 s before they abort: closing ends
// within that when both sides close at once, and when the other station
// goes quiet just as one side closes (not only after all the tries).
TEST(ArqStream, ADisconnectEndsWithinTheClientsBudget) {
    struct Case {
        const char *what;
        bool other_goes_quiet;
        const char *ended;  // why the closing side's link ended, if fixed
    };
    for (const Case c :
         {Case{"both close at once", false, nullptr},
          Case{"the other goes quiet", true, "disconnect not confirmed by W1AW within 25 s"}}) {
        std::string log;
        Host a("N0CALL", &log), b("W1AW", &log);
        Wire wire(a.end, b.end, 11);
        ASSERT_TRUE(a.end.call("W1AW", 5, 8, 0));
        bool greeted = false, closing = false;
        double at = 0;
        wire.run([&] {
            if (b.linked && !greeted) greeted = b.end.send(text("hello\r"));
            if (!closing && a.got.size() == 6 && b.end.unconfirmed() == 0) {
                if (c.other_goes_quiet)
                    wire.silent_from = wire.now();
                else
                    b.end.disconnect(wire.now());
                a.end.disconnect(wire.now());
                closing = true;
                at = wire.now();
            }
            return !a.ended.empty() && (c.other_goes_quiet || !b.ended.empty());
        });
        SCOPED_TRACE(log);
        EXPECT_LT(wire.now() - at, 30) << c.what;
        if (c.ended) {
            EXPECT_EQ(a.ended, c.ended) << c.what;
        }
    }
}

TEST(ArqStream, FramesThatDoNotFitTheLinkChangeNothing) {
    std::string log;
    Host a("N0CALL", &log), b("W1AW", &log);
    Wire wire(a.end, b.end, 13);
    // An acknowledgement of bytes never sent, a segment of another session
    // and a call from a third station, into the called station's link.
    Frame ack = make_frame(Kind::stream, 21, "N0CALL", "W1AW");
    ack.stream.ack = 1u << 20;
    wire.injected.emplace(20, encode(ack));
    wire.injected.emplace(21, encode(Segment{.session = 99, .offset = 0, .bytes = text("evil")}));
    wire.injected.emplace(22, encode(make_frame(Kind::open, 5, "EVIL1", "W1AW")));
    wire.injected.emplace(23, Bytes{'L', 1, 'S', 0});
    // A disconnect in the peer's name with a seal no stream end can check:
    // taken as plain, it would end the link.
    Frame sealed_bye = make_frame(Kind::disconnect, 21, "N0CALL", "W1AW");
    sealed_bye.seal = Seal{.counter = 1, .tag = {}};
    wire.injected.emplace(24, encode(sealed_bye));
    ASSERT_TRUE(a.end.call("W1AW", 5, 21, 0));
    const Bytes data = random_bytes(3000, 13);
    bool sent = false;
    wire.run([&] {
        if (a.linked && !sent) sent = a.end.send(data);
        return b.got.size() == data.size();
    });
    SCOPED_TRACE(log);
    EXPECT_EQ(b.got, data);
    const Refusals &r = b.end.refused();
    EXPECT_EQ(r.out_of_range, 1u);
    EXPECT_EQ(r.not_for_us, 1u);
    EXPECT_EQ(r.malformed, 1u);
    EXPECT_EQ(r.unauthenticated, 1u);
    EXPECT_EQ(b.end.peer(), "N0CALL");
}

TEST(ArqStreamQueue, BytesComeBackInOrderWhateverArrives) {
    struct Piece {
        uint32_t at, size;
    };
    struct Case {
        const char *what;
        std::vector<Piece> pieces;
    };
    const Bytes all = random_bytes(1000, 14);
    const std::vector<Case> cases = {
        {"in order", {{0, 400}, {400, 400}, {800, 200}}},
        {"reversed", {{800, 200}, {400, 400}, {0, 400}}},
        {"twice and overlapping", {{0, 300}, {0, 300}, {200, 500}, {650, 350}, {100, 50}}},
        {"a gap filled last", {{0, 100}, {300, 700}, {100, 200}}},
    };
    for (const auto &c : cases) {
        IncomingStream in(4096);
        for (const Piece &p : c.pieces) in.add(p.at, std::span(all).subspan(p.at, p.size));
        EXPECT_EQ(in.take(), all) << c.what;
        EXPECT_EQ(in.next(), 1000u) << c.what;
        EXPECT_TRUE(in.held().empty()) << c.what;
    }
    // Beyond the room: dropped, and the window says so.
    IncomingStream small(100);
    EXPECT_EQ(small.add(50, std::span(all).subspan(50, 100)), 50u);
    EXPECT_EQ(small.held(), (std::vector<Range>{{50, 100}}));
    EXPECT_EQ(small.window(), 50u);
}

TEST(ArqStreamQueue, PiecesLeaveOutWhatTheOtherStationHolds) {
    OutgoingStream out;
    ASSERT_TRUE(out.append(random_bytes(1000, 15)));
    out.mark_sent(1000);
    const std::vector<Range> held = {{300, 500}, {900, 1000}};
    ASSERT_TRUE(out.acknowledge(100, held));
    const auto pieces = out.pieces(UINT32_MAX);
    EXPECT_EQ(pieces, (std::vector<Range>{{100, 300}, {500, 740}, {740, 900}}));
    EXPECT_EQ(out.unconfirmed(), 900u);
    // Confirmations of what was never sent are refused and change nothing.
    EXPECT_FALSE(out.acknowledge(1001, {}));
    const std::vector<Range> beyond = {{200, 2000}};
    EXPECT_FALSE(out.acknowledge(150, beyond));
    EXPECT_EQ(out.acked(), 100u);
}

}  // namespace
}  // namespace chorus::arq
