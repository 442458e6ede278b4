// The two ends of an ARQ session against each other through a simulated
// link that loses frames: no audio, time in steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "arq/arqcaller.h"
#include "arq/arqladder.h"
#include "arq/arqlistener.h"
#include "arq/arqstation.h"
#include "support/arqwire.h"
#include "support/randombytes.h"

namespace chorus::arq {
namespace {

struct Stations {
    explicit Stations(std::vector<OutgoingFile> files, LinkTiming timing = {})
        // Frames of a one-way sending's size: the cases count in them.
        : caller(CallerOptions{.call = "N0CALL",
                               .to = "W1AW",
                               .session = 77,
                               .timing = timing,
                               .block = fileframes::default_block},
                 std::move(files), [this](const std::string &l) { log += "A: " + l + "\n"; }),
          listener(
              ListenerOptions{.call = "W1AW", .timing = timing},
              ListenerHandlers{
                  .store =
                      [this](const reassembly::FileAssembly &, const reassembly::Delivered &d) {
                          stored[d.manifest.name] = d.content;
                          // As a receive folder names it.
                          return std::optional(fileframes::safe_name(d.manifest.name));
                      },
                  .keep =
                      [this](const std::vector<const reassembly::FileAssembly *> &p) {
                          kept = p.size();
                          ++keeps;
                      }},
              [this](const std::string &l) { log += "B: " + l + "\n"; }) {}
    std::string log;
    Caller caller;
    Listener listener;
    std::map<std::string, std::vector<uint8_t>> stored;
    std::size_t kept = 0;
    unsigned keeps = 0;
};

std::vector<OutgoingFile> two_files() {
    return {{"first.bin", random_bytes(3000, 1)}, {"second.txt", random_bytes(700, 2)}};
}

TEST(ArqLink, FilesArriveWholeOnACleanLinkAndTheSettingClimbs) {
    Stations s(two_files());
    Wire wire(s.caller, s.listener, 1);
    s.caller.start(0);
    wire.run([&] { return s.caller.finished() && s.listener.sessions_ended() > 0; });
    ASSERT_TRUE(s.caller.succeeded()) << s.log;
    EXPECT_EQ(s.stored["first.bin"], random_bytes(3000, 1));
    EXPECT_EQ(s.stored["second.txt"], random_bytes(700, 2));
    EXPECT_EQ(s.listener.last_outcome(), "N0CALL disconnected");
    const auto &r = s.caller.reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].complete);
    EXPECT_EQ(r[0].repair_bursts, 0u);
    EXPECT_GT(r[0].net_bps(), 0);
    // Clean bursts step the setting up from the start rung.
    EXPECT_GT(s.caller.rung(), start_rung()) << s.log;
    // Every transmission names its sender: the call sign is on the air at
    // the start and all through the session.
    for (int side = 0; side < 2; ++side)
        for (const auto &t : wire.sent[side]) {
            const auto f = parse(t.frames.front());
            ASSERT_TRUE(f);
            EXPECT_EQ(f->from, side == 0 ? "N0CALL" : "W1AW");
        }
    // Control traffic is sent at the most robust rung only.
    for (const auto &t : wire.sent[1]) EXPECT_EQ(t.rung, control_rung);
}

// Bursts: a short first one (its setting rests on the call alone), long
// ones while every burst arrives whole, shorter ones at a block code once
// a burst lost frames (a robust rate loses a burst whole or not at all).
// Control frames are short whatever the burst length.
TEST(ArqLink, BurstsGrowOnACleanChannelAndStayShortOnALossyOne) {
    struct Case {
        const char *what;
        double snr_db;  // steers the setting: a block code or a robust rate
        double loss;
        double longest;        // of the bursts after the first
        double longest_block;  // of those at a block code after one that lost frames; 0: none
    };
    for (const Case &c :
         {Case{"clean", 20, 0, 30, 0}, Case{"lossy at a block code", 20, 0.1, 30, 20},
          Case{"lossy at a robust rate", 5, 0.1, 30, 0}}) {
        Stations s({{"long.bin", random_bytes(40000, 9)}});
        // Seeded so that the first burst, a probe of five frames, does not
        // lose two: that would count as fading, and every later burst would
        // go at a robust rate.
        Wire wire(s.caller, s.listener, 5);
        wire.snr_3k_db = c.snr_db;
        wire.loss[0] = c.loss;
        s.caller.start(0);
        wire.run([&] { return s.caller.finished() && s.listener.sessions_ended() > 0; });
        ASSERT_TRUE(s.caller.succeeded()) << c.what << s.log;
        // The first burst that lost frames, by the answers.
        std::map<uint16_t, unsigned> sent_frames;
        std::vector<std::pair<uint16_t, double>> bursts, block;
        for (const auto &t : wire.sent[0])
            if (const auto f = parse(t.frames.front()); f && f->kind == Kind::burst) {
                sent_frames[f->burst.number] = f->burst.frames + 1u;
                bursts.emplace_back(f->burst.number, air_seconds(t.rung, t.frames));
                if (!ladder()[t.rung].robust()) block.push_back(bursts.back());
            }
        uint16_t first_lossy = UINT16_MAX;
        for (const auto &t : wire.sent[1])
            if (const auto f = parse(t.frames.front()); f && f->kind == Kind::answer)
                if (f->answer.frames_good < sent_frames[f->answer.burst])
                    first_lossy = std::min(first_lossy, f->answer.burst);
        ASSERT_GE(bursts.size(), 3u) << c.what;
        EXPECT_LE(bursts[0].second, 10) << c.what;
        double longest = 0, longest_block = 0;
        for (std::size_t i = 1; i < bursts.size(); ++i)
            longest = std::max(longest, bursts[i].second);
        for (const auto &[number, seconds] : block)
            if (number > first_lossy) longest_block = std::max(longest_block, seconds);
        EXPECT_LE(longest, c.longest) << c.what;
        EXPECT_GT(longest, c.longest - 5) << c.what;
        if (c.longest_block > 0) {
            EXPECT_LE(longest_block, c.longest_block) << c.what;
            EXPECT_GT(longest_block, c.longest_block - 5) << c.what;
        }
    }
}

// While every burst arrives whole, a burst of the first pass is several
// transmissions back to back, each no longer than a clean burst and each
// opening with the burst's header (it names the sender); the listener
// counts them as one burst and answers once, after the last. Once a burst
// lost frames, only a robust rate with room for fades sends several.
TEST(ArqLink, ABurstOfSeveralTransmissionsIsAnsweredOnceAfterItsLast) {
    struct Case {
        const char *what;
        double snr_db, loss;
        bool several_after_loss;  // at a robust rate
    };
    for (const Case &c : {Case{"clean", 20, 0, false}, Case{"lossy with room", 20, 0.1, true},
                          Case{"lossy at a robust rate near its limit", 5, 0.1, false}}) {
        Stations s({{"long.bin", random_bytes(60000, 9)}});
        Wire wire(s.caller, s.listener, 5);
        wire.snr_3k_db = c.snr_db;
        wire.loss[0] = c.loss;
        s.caller.start(0);
        wire.run([&] { return s.caller.finished() && s.listener.sessions_ended() > 0; });
        ASSERT_TRUE(s.caller.succeeded()) << c.what << s.log;
        std::map<uint16_t, std::size_t> transmissions;
        std::map<uint16_t, unsigned> frames;
        std::map<uint16_t, uint8_t> rungs;
        for (const auto &t : wire.sent[0])
            if (const auto f = parse(t.frames.front()); f && f->kind == Kind::burst) {
                ++transmissions[f->burst.number];
                frames[f->burst.number] = f->burst.frames + 1u;
                rungs[f->burst.number] = t.rung;
                EXPECT_LE(air_seconds(t.rung, t.frames), 30) << c.what;
            }
        std::map<uint16_t, unsigned> answers;
        uint16_t first_lossy = UINT16_MAX;
        for (const auto &t : wire.sent[1])
            if (const auto f = parse(t.frames.front()); f && f->kind == Kind::answer) {
                ++answers[f->answer.burst];
                if (f->answer.frames_good < frames[f->answer.burst])
                    first_lossy = std::min(first_lossy, f->answer.burst);
            }
        std::size_t most = 0;
        for (const auto &[number, n] : transmissions) {
            EXPECT_EQ(answers[number], 1u) << c.what << " burst " << number << s.log;
            EXPECT_LE(n, 3u) << c.what;
            most = std::max(most, n);
            if (number > first_lossy && n > 1) {
                EXPECT_TRUE(c.several_after_loss && ladder()[rungs[number]].robust())
                    << c.what << " burst " << number << s.log;
            }
        }
        if (c.loss == 0 || c.several_after_loss) {
            EXPECT_GT(most, 1u) << c.what << s.log;
        }
    }
}

// A fade that hides the header and the carrier of a burst's first
// transmission leaves the listener with frames and then quiet: it answers
// while the caller still sends, which the caller cannot hear. The rest of
// the burst is still that burst: a later header of it, or the caller's
// poll for it, has the listener answer it again as it stands.
TEST(ArqLink, ListenerTakesUpABurstItAnsweredBeforeItsLastTransmission) {
    const auto content = random_bytes(6000, 11);
    const auto file = fileframes::make_frames(content, "late.bin", fileframes::default_block, 0);
    const auto &data = file.data_frames;
    ASSERT_GT(data.size(), 30u);
    for (const bool later_header_heard : {true, false}) {
        Stations s({});
        Listener &l = s.listener;
        double now = 0;
        // The listener's reply to what it heard, once the channel is quiet.
        auto reply = [&]() -> std::optional<Frame> {
            for (const double until = now + 5; now < until; now += step) {
                l.on_tick(now, false);
                if (auto t = l.next_transmission()) {
                    l.on_sent(now);
                    return parse(t->frames.front());
                }
            }
            return std::nullopt;
        };
        auto header = [&](uint16_t number, std::size_t count, double air) {
            Frame h = make_frame(Kind::burst, 77, "N0CALL", "W1AW");
            h.burst = Burst{.file = file.id(),
                            .number = number,
                            .rung = start_rung(),
                            .frames = static_cast<uint16_t>(count),
                            .air_ms = static_cast<uint32_t>(air * 1000)};
            return encode(h);
        };
        auto frames = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) l.on_frame(data[i], now);
        };
        l.on_frame(encode(make_frame(Kind::connect, 77, "N0CALL", "W1AW")), now);
        ASSERT_EQ(reply()->kind, Kind::accept);
        l.on_frame(header(1, 10, 1), now, now);
        l.on_frame(file.manifest_frame, now);
        frames(0, 10);
        ASSERT_EQ(reply()->answer.burst, 1);
        // Burst 2, two transmissions: the first one's header lost.
        l.on_frame(file.manifest_frame, now);
        frames(10, 30);
        const auto early = reply();
        ASSERT_TRUE(early && early->kind == Kind::answer);
        EXPECT_EQ(early->answer.burst, 2);
        if (later_header_heard) l.on_frame(header(2, data.size() - 10, 1), now, now);
        frames(30, data.size());
        if (!later_header_heard) {
            reply();  // frames whose header it missed, answered as if a burst of their own
            Frame poll = make_frame(Kind::poll, 77, "N0CALL", "W1AW");
            poll.poll_burst = 2;
            l.on_frame(encode(poll), now);
        }
        const auto again = reply();
        ASSERT_TRUE(again && again->kind == Kind::answer) << s.log;
        EXPECT_EQ(again->answer.burst, 2) << s.log;
        EXPECT_EQ(again->answer.status, Status::complete) << s.log;
        if (later_header_heard) {
            EXPECT_EQ(again->answer.frames_good, data.size() - 10 + 1) << s.log;
        }
        EXPECT_EQ(l.refused().out_of_range, 0u) << s.log;
        EXPECT_EQ(s.stored["late.bin"], content);
    }
}

// What the ends tell their displays: whose turn it is, what each does,
// the file in hand with what is still needed, and the traffic that
// arrived; and the same in words.
TEST(ArqLink, StatusFollowsTheSessionAtBothEnds) {
    using Activity = LinkStatus::Activity;
    using Turn = LinkStatus::Turn;
    Stations s(two_files());
    Wire wire(s.caller, s.listener, 1);
    LinkStatus listening;
    listening.activity = Activity::listening;
    EXPECT_EQ(s.listener.status(), listening);
    std::set<std::pair<Activity, Turn>> caller_seen, listener_seen;
    std::optional<LinkStatus> midway;  // the listener a burst into the first file
    double midway_at = 0;
    s.caller.start(0);
    double now = 0;
    wire.run([&] {
        now += step;
        const LinkStatus a = s.caller.status(), b = s.listener.status();
        caller_seen.insert({a.activity, a.turn});
        if (!b.peer.empty()) listener_seen.insert({b.activity, b.turn});
        if (!midway && b.burst >= 1 && !b.files.empty() && b.files[0].needed > 0 &&
            b.first_burst >= 0 && now - b.first_burst >= 1) {
            midway = b;
            midway_at = now;
        }
        return s.caller.finished() && s.listener.sessions_ended() > 0;
    });
    ASSERT_TRUE(s.caller.succeeded()) << s.log;
    for (const auto &want : {std::pair{Activity::calling, Turn::ours},
                             {Activity::calling, Turn::theirs},
                             {Activity::sending, Turn::ours},
                             {Activity::awaiting_answer, Turn::theirs},
                             {Activity::disconnecting, Turn::ours},
                             {Activity::done, Turn::none}})
        EXPECT_TRUE(caller_seen.contains(want)) << static_cast<int>(want.first);
    for (const auto &want : {std::pair{Activity::receiving, Turn::theirs},
                             {Activity::answering, Turn::ours},
                             {Activity::awaiting_burst, Turn::theirs}})
        EXPECT_TRUE(listener_seen.contains(want)) << static_cast<int>(want.first);

    ASSERT_TRUE(midway);
    EXPECT_EQ(midway->peer, "N0CALL");
    EXPECT_EQ(midway->session, 77);
    const auto &part = midway->files[0];
    EXPECT_EQ(part.name, "first.bin");
    EXPECT_EQ(part.bytes, 3000u);
    EXPECT_EQ(part.state, LinkStatus::File::State::moving);
    const SessionView seen = session_view(*midway, midway_at);
    EXPECT_EQ(seen.role, "listener");
    EXPECT_GT(seen.throughput_bps, 0);
    EXPECT_EQ(seen.files[0].state, "receiving");

    // At the end: the caller's files complete with their rates, the whole
    // traffic counted; the listener back to listening.
    const LinkStatus a = s.caller.status();
    ASSERT_EQ(a.files.size(), 2u);
    for (const auto &f : a.files) EXPECT_EQ(f.state, LinkStatus::File::State::complete) << f.name;
    EXPECT_GE(a.frame_bytes, 3700u);
    const SessionView done = session_view(a, now);
    EXPECT_EQ(done.peer, "W1AW");
    EXPECT_EQ(done.turn, "");
    EXPECT_EQ(done.setting, ladder()[s.caller.rung()].name);
    EXPECT_TRUE(done.files[1].state.starts_with("complete, ")) << done.files[1].state;
    EXPECT_TRUE(done.files[1].state.ends_with(" bit/s net")) << done.files[1].state;
    EXPECT_EQ(s.listener.status(), listening);
}

TEST(ArqLink, LossesAreRepairedAndLostAnswersPolledFor) {
    struct Case {
        double loss_ab, loss_ba;
    };
    for (const Case c : {Case{0.3, 0}, Case{0.1, 0.4}}) {
        Stations s({{"lossy.bin", random_bytes(12000, 3)}});
        Wire wire(s.caller, s.listener, 7);
        wire.loss[0] = c.loss_ab;
        wire.loss[1] = c.loss_ba;
        s.caller.start(0);
        wire.run([&] { return s.caller.finished(); });
        ASSERT_TRUE(s.caller.succeeded()) << s.log;
        EXPECT_EQ(s.stored["lossy.bin"], random_bytes(12000, 3));
        if (c.loss_ab > 0.2) {
            EXPECT_GT(s.caller.reports()[0].repair_bursts, 0u);
            EXPECT_NE(s.log.find("next robust"), std::string::npos) << "never stepped down";
        }
        if (c.loss_ba > 0) {
            EXPECT_NE(s.log.find("polling"), std::string::npos) << s.log;
        }
    }
}

// An answer goes at the fastest control setting the channel showed; one
// the caller asked for again (its poll says the first went unheard) goes
// at the most robust setting, so that a channel that lost the fast one
// still carries it.
TEST(ArqLink, AnAnswerAskedForAgainGoesAtTheMostRobustSetting) {
    Stations s({{"polled.bin", random_bytes(12000, 6)}});
    // Seeded so that answers are lost and asked for again.
    Wire wire(s.caller, s.listener, 2);
    wire.snr_3k_db = 20;
    wire.loss[1] = 0.5;
    s.caller.start(0);
    wire.run([&] { return s.caller.finished(); });
    ASSERT_TRUE(s.caller.succeeded()) << s.log;
    std::map<uint16_t, std::vector<uint8_t>> answers;  // rungs of each burst's answers, in order
    for (const auto &t : wire.sent[1])
        if (const auto f = parse(t.frames.front()); f && f->kind == Kind::answer)
            answers[f->answer.burst].push_back(t.rung);
    bool repeated = false;
    for (const auto &[burst, rungs] : answers) {
        EXPECT_EQ(rungs.front(), robust_strong_rung) << "answer to burst " << burst;
        for (std::size_t i = 1; i < rungs.size(); ++i, repeated = true)
            EXPECT_EQ(rungs[i], control_rung) << "answer to burst " << burst << " again";
    }
    EXPECT_TRUE(repeated) << "no answer was asked for again" << s.log;
}

TEST(ArqLink, SilentPathMakesTheCallerGiveUpAndTheListenerKeepWhatArrived) {
    LinkTiming timing;
    timing.tries = 3;
    timing.idle_timeout = 60;
    Stations s({{"big.bin", random_bytes(20000, 4)}}, timing);
    Wire wire(s.caller, s.listener, 2);
    wire.silent_from = 40;
    s.caller.start(0);
    wire.run([&] { return s.caller.finished() && s.listener.sessions_ended() > 0; });
    EXPECT_FALSE(s.caller.succeeded());
    EXPECT_NE(s.caller.failure().find("no answer from W1AW after 3 tries"), std::string::npos)
        << s.log;
    ASSERT_EQ(s.caller.reports().size(), 1u);
    EXPECT_FALSE(s.caller.reports()[0].complete);
    // Polled twice before giving up, then nothing more.
    EXPECT_EQ(std::count_if(wire.sent[0].begin(), wire.sent[0].end(),
                            [](const Transmission &t) {
                                return parse(t.frames.front())->kind == Kind::poll;
                            }),
              2);
    EXPECT_TRUE(s.stored.empty());
    EXPECT_EQ(s.kept, 1u) << "the partial reception is not kept";
    EXPECT_NE(s.listener.last_outcome().find("silent"), std::string::npos);
}

// A name from the air reaches the station's clients and log as the name
// it was kept under, with nothing in it that a terminal or a line protocol
// would take for a control: no forged lines, no escape sequences.
TEST(ArqLink, NamesShownAreTheNamesKeptWithControlsEscaped) {
    const std::string hostile = "x\nEVENT CALL ENDED complete\nRECEIVED \x1b[2Jevil\xc2\x9b";
    Stations s({{hostile, random_bytes(300, 3)}});
    Wire wire(s.caller, s.listener, 3);
    s.caller.start(0);
    wire.run([&] { return s.caller.finished(); });
    ASSERT_TRUE(s.caller.succeeded()) << s.log;
    const std::string shown = "x_EVENT CALL ENDED complete_RECEIVED _[2Jevil\\xC2\\x9B";
    EXPECT_EQ(s.listener.stored(), std::vector<std::string>{shown});
    EXPECT_NE(s.log.find("B: '" + shown + "': complete"), std::string::npos) << s.log;
    EXPECT_EQ(s.log.find('\x1b'), std::string::npos);
    EXPECT_EQ(s.log.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(s.log.find("\nEVENT"), std::string::npos);
}

TEST(ArqLink, HostileFramesAreRefusedWithoutEndingTheSession) {
    Stations s({{"steady.bin", random_bytes(4000, 5)}});
    Wire wire(s.caller, s.listener, 3);
    auto frame = [](Kind k, const char *from, const char *to, uint16_t session) {
        return make_frame(k, session, from, to);
    };
    // A disconnect from a third station, one from the peer's call in
    // another session, a call while busy, a burst header out of range, a
    // poll for a burst never sent, and bytes that are no frame at all.
    wire.injected.emplace(8, encode(frame(Kind::disconnect, "EVIL1", "W1AW", 77)));
    wire.injected.emplace(9, encode(frame(Kind::disconnect, "N0CALL", "W1AW", 78)));
    wire.injected.emplace(10, encode(frame(Kind::connect, "EVIL1", "W1AW", 5)));
    Frame bad_burst = frame(Kind::burst, "N0CALL", "W1AW", 77);
    bad_burst.burst = Burst{.file = 1, .number = 2, .rung = 200, .frames = 1, .air_ms = 1000};
    wire.injected.emplace(11, encode(bad_burst));
    Frame bad_poll = frame(Kind::poll, "N0CALL", "W1AW", 77);
    bad_poll.poll_burst = 9999;
    wire.injected.emplace(12, encode(bad_poll));
    wire.injected.emplace(13, Bytes{'L', 1, 'D', 0});
    s.caller.start(0);
    wire.run([&] { return s.caller.finished(); });
    ASSERT_TRUE(s.caller.succeeded()) << s.log;
    EXPECT_EQ(s.stored["steady.bin"], random_bytes(4000, 5));
    const Refusals &r = s.listener.refused();
    EXPECT_EQ(r.not_for_us, 3u) << s.log;
    EXPECT_EQ(r.out_of_range, 2u) << s.log;
    EXPECT_EQ(r.malformed, 1u);
    EXPECT_EQ(s.listener.sessions_ended(), 1u) << "only the real disconnect ends it";
}

// The caller of Stations connected and its first burst sent; the answer
// to that burst as the listener would start it.
Frame first_burst_sent(Caller &caller) {
    caller.start(0);
    EXPECT_TRUE(caller.next_transmission());
    caller.on_sent(1);
    Frame accept = make_frame(Kind::accept, 77, "W1AW", "N0CALL");
    accept.rung = start_rung();
    caller.on_frame(encode(accept), 2);
    auto burst = caller.next_transmission();
    EXPECT_TRUE(burst);
    caller.on_sent(10);
    Frame a = make_frame(Kind::answer, 77, "W1AW", "N0CALL");
    a.answer.file = burst ? parse(burst->frames.front())->burst.file : 0;
    a.answer.burst = 1;
    a.answer.next_rung = 2;
    return a;
}

// An answer heard between the transmissions of a burst went out before
// its end (the listener missed a header): the caller sends the rest of
// the burst and takes the answer that comes after the last.
TEST(ArqLink, AnAnswerBetweenABurstsTransmissionsWaitsForTheLast) {
    Stations s({{"long.bin", random_bytes(60000, 12)}});
    Frame a = first_burst_sent(s.caller);
    a.answer.status = Status::need;
    a.answer.next_rung = start_rung();
    a.answer.frames_good = 100;  // all of the first burst: the channel is clean
    s.caller.on_frame(encode(a), 11);
    auto piece = s.caller.next_transmission();
    ASSERT_TRUE(piece);
    s.caller.on_sent(40);
    Frame early = a;
    early.answer.burst = 2;
    s.caller.on_frame(encode(early), 41);
    piece = s.caller.next_transmission();
    ASSERT_TRUE(piece) << s.log;
    const auto header = parse(piece->frames.front());
    ASSERT_TRUE(header && header->kind == Kind::burst);
    EXPECT_EQ(header->burst.number, 2) << "the burst goes on";
    EXPECT_EQ(s.caller.refused().total(), 0u);
}

// Anyone may transmit file frames: between sessions the listener keeps
// none of them, so nobody fills its folder with receptions.
TEST(ArqLink, FileFramesOutsideASessionAreNotKept) {
    Stations s({});
    const auto file = fileframes::make_frames(random_bytes(500, 7), "stray.bin");
    s.listener.on_frame(file.manifest_frame, 1);
    for (const auto &f : file.frames()) s.listener.on_frame(f, 1);
    EXPECT_TRUE(s.listener.pending().empty());
    EXPECT_TRUE(s.stored.empty());
    EXPECT_EQ(s.listener.refused().not_for_us, file.frames().size() + 1);
}

TEST(ArqLink, CallerRefusesAnswersThatDoNotFitTheSession) {
    Stations s({{"f.bin", random_bytes(2000, 6)}});
    const Frame a = first_burst_sent(s.caller);
    struct Case {
        const char *what;
        Frame frame;
    };
    std::vector<Case> cases;
    Frame other_call = a;
    other_call.from = "EVIL1";
    cases.push_back({"another station", other_call});
    Frame rung = a;
    rung.answer.next_rung = 99;
    cases.push_back({"a setting off the ladder", rung});
    Frame future = a;
    future.answer.burst = 5;
    cases.push_back({"a burst not sent yet", future});
    Frame groups = a;
    groups.answer.request = "g0-400:5@20";
    cases.push_back({"groups the file does not have", groups});
    Frame rows = a;
    rows.answer.request = "g0:300@10";
    cases.push_back({"rows beyond the code", rows});
    for (const auto &c : cases) {
        s.caller.on_frame(encode(c.frame), 11);
        EXPECT_FALSE(s.caller.next_transmission()) << c.what;
    }
    EXPECT_EQ(s.caller.refused().total(), cases.size());
    EXPECT_FALSE(s.caller.finished());
    // The real answer still steers the session.
    s.caller.on_frame(encode(a), 12);
    EXPECT_TRUE(s.caller.next_transmission());
}

// However often an answer names a frame, it goes out once, and a group
// gets no more repair rows than it has data rows (and the margin).
TEST(ArqLink, CallerSendsWhatARequestNamesOnce) {
    struct Case {
        const char *request;
        std::size_t frames;
    };
    // 700 bytes: 6 blocks, one group; the margin of 30 % adds a row to 3,
    // two to 6. The fastest setting's burst holds them all.
    for (const Case c : {Case{"0-5, 0-5, 2, 5", 6}, Case{"g0:3@20, g0:3@20, g0:2@21", 4},
                         Case{"3, g0:200@6", 1 + 6 + 2}}) {
        Stations s({{"f.bin", random_bytes(700, 6)}});
        Frame a = first_burst_sent(s.caller);
        a.answer.request = c.request;
        a.answer.next_rung = static_cast<uint8_t>(ladder().size() - 1);
        s.caller.on_frame(encode(a), 11);
        const auto repair = s.caller.next_transmission();
        ASSERT_TRUE(repair) << c.request;
        // The header and the manifest open the burst.
        const std::set<Bytes> distinct(repair->frames.begin() + 2, repair->frames.end());
        EXPECT_EQ(repair->frames.size() - 2, c.frames) << c.request;
        EXPECT_EQ(distinct.size(), c.frames) << c.request;
    }
}

}  // namespace
}  // namespace chorus::arq

namespace chorus::arq {
namespace {

// A carrier that never ends (noise taken for one, a stuck transmitter)
// may hold the caller's wait for a reply, but not for ever.
TEST(ArqLink, EndlessCarrierDoesNotHangTheCaller) {
    LinkTiming timing;
    timing.tries = 2;
    CallerOptions c;
    c.call = "N0CALL";
    c.to = "W1AW";
    c.timing = timing;
    Caller caller(c, {{"f.bin", random_bytes(100, 8)}});
    caller.start(0);
    double now = 0;
    while (!caller.finished() && now < 3600) {
        if (caller.next_transmission()) caller.on_sent(now);
        now += step;
        caller.on_tick(now, true);
    }
    ASSERT_TRUE(caller.finished());
    EXPECT_LE(now, 2 * 3 * reply_wait(timing) + 1);
    EXPECT_EQ(caller.failure(), "no answer to the call from W1AW after 2 tries");
}

// A reply to a frame goes out once the channel has been quiet for a
// turnaround, and a carrier that does not end holds it no longer than ten
// seconds. The accept goes at the most robust setting; the bye at
// robust-strong where the S/N leaves room.
TEST(ArqLink, RepliesWaitForATurnaroundAndGoFastOnlyWithRoom) {
    struct Case {
        double snr_db;
        double carrier_until;  // the channel busy until then
        double first_clear;    // when the accept may go
        uint8_t bye_rung;
    };
    const Case cases[] = {
        {20, 1.0, 1.25, robust_strong_rung},
        {1, 1.0, 1.25, control_rung},
        {20, 100, 10.75, robust_strong_rung},  // an endless carrier
    };
    for (const Case &c : cases) {
        ListenerOptions options;
        options.call = "W1AW";
        Listener l(options, {});
        Heard heard;
        heard.snr_3k_db = c.snr_db;
        double t = 0.5;
        l.on_frame(encode(make_frame(Kind::connect, 9, "N0CALL", "W1AW")), t);
        l.on_heard(heard, t);
        double clear_at = -1;
        for (; t < 30 && clear_at < 0; t += step) {
            l.on_tick(t, t < c.carrier_until);
            if (l.wants_to_transmit()) clear_at = t;
        }
        EXPECT_NEAR(clear_at, c.first_clear, step + 1e-9) << c.snr_db << " dB";
        auto reply = l.next_transmission();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rung, control_rung) << c.snr_db << " dB";
        l.on_sent(t);

        t = 40;
        l.on_frame(encode(make_frame(Kind::disconnect, 9, "N0CALL", "W1AW")), t);
        l.on_heard(heard, t);
        for (; t < 41; t += step) l.on_tick(t, false);
        reply = l.next_transmission();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rung, c.bye_rung) << c.snr_db << " dB";
    }
}

}  // namespace
}  // namespace chorus::arq

namespace chorus::arq {
namespace {

// What a listener kept from a session that broke off counts in the next
// one: the caller sends what is missing, not the file again.
TEST(ArqLink, ALaterSessionAddsToWhatTheListenerKept) {
    const auto content = random_bytes(12000, 10);
    std::vector<reassembly::FileAssembly> kept;
    unsigned first_bursts = 0;
    {
        LinkTiming timing;
        timing.tries = 2;
        timing.idle_timeout = 30;
        Stations s({{"resume.bin", content}}, timing);
        s.listener.seed({});
        Wire wire(s.caller, s.listener, 4);
        wire.silent_from = 130;  // after the second burst
        s.caller.start(0);
        wire.run([&] { return s.caller.finished() && s.listener.sessions_ended() > 0; });
        ASSERT_FALSE(s.caller.succeeded());
        for (const auto *r : s.listener.pending()) kept.push_back(*r);
        ASSERT_EQ(kept.size(), 1u);
        first_bursts = s.caller.reports()[0].bursts;
    }
    Stations fresh({{"resume.bin", content}});
    Wire fresh_wire(fresh.caller, fresh.listener, 5);
    fresh.caller.start(0);
    fresh_wire.run([&] { return fresh.caller.finished(); });
    ASSERT_TRUE(fresh.caller.succeeded());

    Stations again({{"resume.bin", content}});
    again.listener.seed(std::move(kept));
    Wire wire(again.caller, again.listener, 5);
    again.caller.start(0);
    wire.run([&] { return again.caller.finished(); });
    ASSERT_TRUE(again.caller.succeeded()) << again.log;
    EXPECT_EQ(again.stored["resume.bin"], content);
    EXPECT_GT(first_bursts, 1u);
    EXPECT_LT(again.caller.reports()[0].frames_sent, fresh.caller.reports()[0].frames_sent)
        << again.log;
}

}  // namespace
}  // namespace chorus::arq

namespace chorus::arq {
namespace {

// A listener stopped and started again mid-session keeps what arrived (its
// state files) but not the session: the caller is told to call again at
// its next poll or burst, calls at once, and carries on from what was kept.
TEST(ArqLink, ACallerCarriesOnWithARestartedListener) {
    const auto content = random_bytes(12000, 20);
    Stations s({{"restart.bin", content}});
    std::string log2;
    std::map<std::string, std::vector<uint8_t>> stored2;
    Listener restarted(
        ListenerOptions{.call = "W1AW", .timing = {}},
        ListenerHandlers{.store =
                             [&](const reassembly::FileAssembly &, const reassembly::Delivered &d) {
                                 stored2[d.manifest.name] = d.content;
                                 return std::optional(d.manifest.name);
                             },
                         .keep = nullptr},
        [&](const std::string &l) { log2 += "B2: " + l + "\n"; });
    Wire wire(s.caller, s.listener, 21);
    s.caller.start(0);
    bool swapped = false;
    wire.run([&] {
        if (!swapped && s.keeps >= 2) {
            std::vector<reassembly::FileAssembly> kept;
            for (const auto *r : s.listener.pending()) kept.push_back(*r);
            restarted.seed(std::move(kept));
            wire.replace(1, restarted);
            swapped = true;
        }
        return s.caller.finished();
    });
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(s.caller.succeeded()) << s.log << log2;
    EXPECT_EQ(stored2["restart.bin"], content);
    EXPECT_NE(log2.find("told to call again"), std::string::npos) << log2;
    EXPECT_NE(s.log.find("no longer has the session: calling again"), std::string::npos);
    // What the first listener kept was not sent again; only the burst on
    // the air while it restarted (heard outside any session, so dropped):
    // at most a long burst's frames.
    Stations fresh({{"restart.bin", content}});
    Wire fresh_wire(fresh.caller, fresh.listener, 21);
    fresh.caller.start(0);
    fresh_wire.run([&] { return fresh.caller.finished(); });
    EXPECT_LT(s.caller.reports()[0].frames_sent, fresh.caller.reports()[0].frames_sent + 60u)
        << s.log << log2;
}

}  // namespace
}  // namespace chorus::arq
