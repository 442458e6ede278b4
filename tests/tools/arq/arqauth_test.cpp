// Authenticated ARQ links: plain frames unchanged on the air, the signed
// handshake and tagged frames, and what a station with a trusted peer key
// does with forged, replayed and plain frames that claim the peer: refuse
// them, and go on with the session.
#include <gtest/gtest.h>

#include <map>

#include "arq/arqauth.h"
#include "arq/arqcaller.h"
#include "arq/arqlistener.h"
#include "delivery/signature.h"
#include "support/arqwire.h"
#include "support/randombytes.h"

namespace chorus::arq {
namespace {

using signing::StationKey;

struct Keys {
    StationKey alice = StationKey::generate("N0CALL");
    StationKey bob = StationKey::generate("W1AW");
    StationKey mallory = StationKey::generate("N0CALL");  // claims alice's call
    // own: the station's key; trusted: the peer keys it lists.
    std::shared_ptr<LinkKeys> station(const StationKey *own,
                                      std::vector<const StationKey *> trusted) const {
        auto k = std::make_shared<LinkKeys>();
        if (own) k->own = *own;
        std::string text;
        for (const auto *t : trusted)
            text += t->call() + " " + signing::public_key_text(t->public_key()) + "\n";
        k->trust = signing::TrustFile::parse(text, "peers");
        return k;
    }
};

// The two ends of a session with the keys given (null: none).
struct Pair {
    Pair(std::shared_ptr<LinkKeys> caller_keys, std::shared_ptr<LinkKeys> listener_keys,
         uint16_t session = 77, LinkTiming timing = {})
        : listener(ListenerOptions{.call = "W1AW", .timing = timing, .keys = listener_keys},
                   ListenerHandlers{.store =
                                        [this](const reassembly::FileAssembly &,
                                               const reassembly::Delivered &d) {
                                            stored[d.manifest.name] = d.content;
                                            return std::optional(d.manifest.name);
                                        },
                                    .keep = nullptr,
                                    .signature =
                                        [this](std::span<const uint8_t> p) {
                                            signatures.emplace_back(p.begin(), p.end());
                                        }},
                   [this](const std::string &l) { log += "B: " + l + "\n"; }),
          keys_(std::move(caller_keys)),
          timing_(timing) {
        call(session);
    }
    // A new call from the caller's side, as a station that starts again.
    void call(uint16_t session) {
        caller = std::make_unique<Caller>(
            CallerOptions{.call = "N0CALL",
                          .to = "W1AW",
                          .session = session,
                          .timing = timing_,
                          .keys = keys_},
            std::vector<OutgoingFile>{
                {"f" + std::to_string(session) + ".bin", random_bytes(1500, session)}},
            [this](const std::string &l) { log += "A: " + l + "\n"; });
    }
    std::string log;
    std::map<std::string, std::vector<uint8_t>> stored;
    std::vector<Bytes> signatures;
    Listener listener;
    std::unique_ptr<Caller> caller;

private:
    std::shared_ptr<LinkKeys> keys_;
    LinkTiming timing_;
};

bool found(const std::string &log, const std::string &what) {
    return log.find(what) != std::string::npos;
}

TEST(ArqAuth, PlainFramesAreByteForByteAsBeforeAndSealedOnesRoundTrip) {
    // Without keys a frame is version 1, exactly as stations without
    // authentication send and expect it.
    Frame poll = make_frame(Kind::poll, 0x0102, "N0CALL", "W1AW");
    poll.poll_burst = 7;
    EXPECT_EQ(encode(poll), (Bytes{'L', 1, 'P', 2, 1, 6, 'N', '0', 'C', 'A', 'L', 'L', 4, 'W', '1',
                                   'A', 'W', 7, 0}));
    Frame sealed = poll;
    sealed.seal = Seal{.counter = 0x01020304, .tag = {1, 2, 3, 4, 5, 6, 7, 8}};
    const Bytes s = encode(sealed);
    EXPECT_EQ(s.size(), encode(poll).size() + seal_size);
    EXPECT_EQ(s[1], authenticated_version);
    EXPECT_EQ(parse(s), sealed);
    Frame connect = make_frame(Kind::connect, 9, "N0CALL", "W1AW");
    connect.handshake = Handshake{.key = 0x1122334455667788ull, .exchange = {9}, .signature = {7}};
    const Bytes c = encode(connect);
    EXPECT_EQ(c.size(),
              encode(make_frame(Kind::connect, 9, "N0CALL", "W1AW")).size() + handshake_size);
    EXPECT_EQ(parse(c), connect);
    // A trailer of the wrong kind, or one cut short, is no frame.
    Frame wrong = poll;
    wrong.handshake = connect.handshake;
    EXPECT_THROW(encode(wrong), std::invalid_argument);
    EXPECT_FALSE(parse(Bytes(s.begin(), s.end() - 1)));
    EXPECT_FALSE(parse(Bytes(c.begin(), c.end() - 1)));
    Bytes v1_with_trailer = s;
    v1_with_trailer[1] = link_version;
    EXPECT_FALSE(parse(v1_with_trailer));
}

TEST(ArqAuth, SessionBetweenKeyedStationsIsSignedThenTaggedAndFilesGoOutSigned) {
    Keys k;
    Pair p(k.station(&k.alice, {&k.bob}), k.station(&k.bob, {&k.alice}));
    Wire wire(*p.caller, p.listener, 1);
    p.caller->start(0);
    wire.run([&] { return p.caller->finished() && p.listener.sessions_ended() > 0; });
    ASSERT_TRUE(p.caller->succeeded()) << p.log;
    EXPECT_EQ(p.stored["f77.bin"], random_bytes(1500, 77));
    EXPECT_EQ(p.listener.last_outcome(), "N0CALL disconnected");
    EXPECT_TRUE(found(p.log, "B: signed call from N0CALL (key " +
                                 signing::key_id_text(k.alice.id()) + ") answered"))
        << p.log;
    EXPECT_TRUE(found(p.log, "A: connected to W1AW, authenticated"));
    // Every link frame on the air is authenticated: the handshake on
    // connect and accept, a tag on every other, counters growing.
    uint32_t last[2] = {0, 0};
    for (int side = 0; side < 2; ++side)
        for (const auto &t : wire.sent[side]) {
            const auto f = parse(t.frames.front());
            ASSERT_TRUE(f);
            EXPECT_EQ(opens_session(f->kind), f->handshake.has_value()) << kind_name(f->kind);
            if (f->seal) {
                EXPECT_GT(f->seal->counter, last[side]);
                last[side] = f->seal->counter;
            }
        }
    // The file went out signed, the signature verifies with alice's key.
    ASSERT_FALSE(p.signatures.empty());
    const auto sig = signing::parse_signature(p.signatures.front());
    ASSERT_TRUE(sig);
    EXPECT_TRUE(signing::verify(*sig, k.alice.public_key()));
    EXPECT_EQ(p.caller->refused().total() + p.listener.refused().total(), 0u);
}

// Frames a third station puts on the air in the peer's name: each is
// refused, counted, and the session ends as it would have without them.
TEST(ArqAuth, ForgedPlainAndReplayedFramesAreRefusedAndTheSessionGoesOn) {
    Keys k;
    Pair p(k.station(&k.alice, {&k.bob}), k.station(&k.bob, {&k.alice}));
    Wire wire(*p.caller, p.listener, 2);
    p.caller->start(0);
    // Until the first answer: then the genuine frames of both are known.
    const double t = wire.run([&] { return wire.sent[1].size() >= 2; });
    const Bytes genuine_burst = wire.sent[0][1].frames.front();
    const Bytes genuine_answer = wire.sent[1][1].frames.front();
    Frame answer = *parse(genuine_answer);

    // At the listener, in N0CALL's name: a plain call of another session,
    // a call signed by a key not listed for N0CALL, a disconnect with a
    // tag made up, and the burst header played again.
    wire.injected.emplace(t + 1, encode(make_frame(Kind::connect, 99, "N0CALL", "W1AW")));
    SessionAuth mallory = SessionAuth::calling(k.station(&k.mallory, {&k.bob}), "W1AW", 99);
    wire.injected.emplace(t + 2, mallory.seal(make_frame(Kind::connect, 99, "N0CALL", "W1AW")));
    Frame bye = make_frame(Kind::disconnect, 77, "N0CALL", "W1AW");
    bye.seal = Seal{.counter = 1000, .tag = {}};
    wire.injected.emplace(t + 3, encode(bye));
    wire.injected.emplace(t + 4, genuine_burst);
    // At the caller, in W1AW's name: a plain "complete" answer, the same
    // with a tag made up, and the genuine answer played again.
    Frame plain = answer;
    plain.seal.reset();
    plain.answer.status = Status::complete;
    wire.injected_a.emplace(t + 1, encode(plain));
    Frame tagged = plain;
    tagged.seal = Seal{.counter = answer.seal->counter + 50, .tag = {}};
    wire.injected_a.emplace(t + 2, encode(tagged));
    wire.injected_a.emplace(t + 3, genuine_answer);

    wire.run([&] { return p.caller->finished() && p.listener.sessions_ended() > 0; });
    ASSERT_TRUE(p.caller->succeeded()) << p.log;
    EXPECT_EQ(p.stored["f77.bin"], random_bytes(1500, 77));
    EXPECT_EQ(p.listener.sessions_ended(), 1u);
    EXPECT_EQ(p.listener.last_outcome(), "N0CALL disconnected");
    EXPECT_EQ(p.listener.refused().unauthenticated, 4u) << p.log;
    EXPECT_EQ(p.caller->refused().unauthenticated, 3u) << p.log;
    EXPECT_TRUE(found(p.log, "B: refused a plain call from N0CALL, whose key is trusted"));
    EXPECT_TRUE(found(p.log, "B: refused a call from N0CALL signed by key " +
                                 signing::key_id_text(k.mallory.id()) +
                                 ", which the trust file does not list for N0CALL"));
    EXPECT_TRUE(found(p.log, "B: refused a FORGED disconnect from N0CALL"));
    EXPECT_TRUE(found(p.log, "B: refused a REPLAYED burst from N0CALL"));
    EXPECT_TRUE(
        found(p.log, "A: refused a plain answer from W1AW: sessions with W1AW are authenticated"));
    EXPECT_TRUE(found(p.log, "A: refused a FORGED answer from W1AW"));
    EXPECT_TRUE(found(p.log, "A: refused a REPLAYED answer from W1AW"));
}

TEST(ArqAuth, ReplayedCallOfAnEarlierSessionDoesNotEndTheRunningOne) {
    Keys k;
    Pair p(k.station(&k.alice, {&k.bob}), k.station(&k.bob, {&k.alice}));
    Bytes recorded;  // the call of session 77, as anyone on frequency heard it
    {
        Wire first(*p.caller, p.listener, 3);
        p.caller->start(0);
        first.run([&] { return p.caller->finished() && p.listener.sessions_ended() > 0; });
        ASSERT_TRUE(p.caller->succeeded()) << p.log;
        recorded = first.sent[0].front().frames.front();
    }
    p.call(78);
    Wire wire(*p.caller, p.listener, 4);
    p.caller->start(0);
    const double t = wire.run([&] { return wire.sent[0].size() >= 2; });
    wire.injected.emplace(t + 0.5, recorded);
    wire.run([&] { return p.caller->finished() && p.listener.sessions_ended() > 1; });
    ASSERT_TRUE(p.caller->succeeded()) << p.log;
    EXPECT_EQ(p.stored["f78.bin"], random_bytes(1500, 78));
    // Answered, but never opened: nobody can tag a frame under its keys.
    EXPECT_FALSE(found(p.log, "called again")) << p.log;
    EXPECT_EQ(p.listener.sessions_ended(), 2u);
    EXPECT_EQ(p.listener.last_outcome(), "N0CALL disconnected");
}

TEST(ArqAuth, CallerTalksOnlyToTheKeyItTrusts) {
    // The listener named W1AW without its key, with an impostor's key, or
    // demanding keys from a caller that has none: no session is opened.
    Keys k;
    const StationKey impostor = StationKey::generate("W1AW");
    struct Case {
        const char *what;
        std::shared_ptr<LinkKeys> caller, listener;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"listener without keys", k.station(&k.alice, {&k.bob}), nullptr,
         "B: refused an authenticated connect from N0CALL: this station has no key"},
        {"impostor", k.station(&k.alice, {&k.bob}), k.station(&impostor, {&k.alice}),
         "A: refused an accept from W1AW signed by key"},
        {"plain caller", nullptr, k.station(&k.bob, {&k.alice}),
         "B: refused a plain call from N0CALL, whose key is trusted"},
    };
    LinkTiming timing;
    timing.tries = 2;
    for (const auto &c : cases) {
        Pair p(c.caller, c.listener, 77, timing);
        Wire wire(*p.caller, p.listener, 5);
        p.caller->start(0);
        wire.run([&] { return p.caller->finished(); });
        EXPECT_FALSE(p.caller->succeeded()) << c.what;
        EXPECT_TRUE(p.stored.empty()) << c.what;
        EXPECT_EQ(p.listener.sessions_ended(), 0u) << c.what;
        EXPECT_TRUE(found(p.log, c.says)) << c.what << "\n" << p.log;
    }
}

TEST(ArqAuth, SignedCallFromAStationNotListedIsAnsweredUnproved) {
    // The caller trusts the listener; the listener has no key of the
    // caller: the session is still tagged, so no third station can steer it.
    Keys k;
    Pair p(k.station(&k.alice, {&k.bob}), k.station(&k.bob, {}));
    Wire wire(*p.caller, p.listener, 6);
    wire.injected.emplace(40, encode(make_frame(Kind::disconnect, 77, "N0CALL", "W1AW")));
    p.caller->start(0);
    wire.run([&] { return p.caller->finished() && p.listener.sessions_ended() > 0; });
    ASSERT_TRUE(p.caller->succeeded()) << p.log;
    EXPECT_TRUE(found(p.log, "which the trust file does not list: answered, the caller unproved"));
    EXPECT_EQ(p.listener.refused().unauthenticated, 1u) << p.log;
}

}  // namespace
}  // namespace chorus::arq
