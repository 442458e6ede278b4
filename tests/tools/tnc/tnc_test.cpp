// The TNC's parts below the audio: channel access (carrier sense,
// p-persistence, batching) with the radio replaced by hooks, and the KISS
// server on real sockets and a real pseudo-terminal, with hostile clients
// beside well-behaved ones.
// labels: thread
#include "tnc/tnc.h"
#include "support/testclients.h"
#include "tnc/kissserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace chorus;
using namespace chorus::test;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// The radio as the channel access sees it. The test flips busy while the access thread reads it,
// hence the atomic; m guards sent, which that thread fills.
struct Radio {
    std::atomic<bool> busy{false};
    std::mutex m;
    std::vector<FrameBatch> sent;
    std::size_t count() {
        std::lock_guard g(m);
        return sent.size();
    }
};

// Runs a ChannelAccess against the fake radio. The thread is not started by the constructor, so a
// test can set parameters and the carrier first and the first decision already sees them. radio is
// declared before access because the hooks reach into it.
struct RunningAccess {
    Radio radio;
    ChannelAccess access;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit RunningAccess(uint32_t seed = 7)
        : access({.carrier = [this] { return radio.busy.load(); },
                  .transmit =
                      [this](FrameBatch &&b) {
                          std::lock_guard g(radio.m);
                          radio.sent.push_back(std::move(b));
                      }},
                 seed) {
        access.set_param(kiss::slottime, 1);  // 10 ms slots keep the test short
    }
    void start() {
        thread = std::thread([this] { access.run(stop); });
    }
    // stop must be set before the wake-up: a loop woken first could find it still false and go
    // back to waiting. The join happens here, before any member is destroyed. joinable() is false
    // if start() was never called.
    ~RunningAccess() {
        stop = true;
        access.wake();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

TEST(KissParams, CommandsSetTheirParameterInProtocolUnits) {
    ChannelAccessOptions p;
    EXPECT_TRUE(apply_kiss_param(p, kiss::txdelay, 30));
    EXPECT_TRUE(apply_kiss_param(p, kiss::persistence, 127));
    EXPECT_TRUE(apply_kiss_param(p, kiss::slottime, 20));
    EXPECT_TRUE(apply_kiss_param(p, kiss::txtail, 255));
    EXPECT_TRUE(apply_kiss_param(p, kiss::fullduplex, 1));
    // Times arrive in units of 10 ms, so 30 becomes 300 ms and the largest byte, 255, becomes 2550
    // ms. Persistence is kept as it comes.
    EXPECT_EQ(p.txdelay_ms, 300);
    EXPECT_EQ(p.persistence, 127);
    EXPECT_EQ(p.slottime_ms, 200);
    EXPECT_EQ(p.txtail_ms, 2550);
    EXPECT_TRUE(p.fullduplex);
    const ChannelAccessOptions before = p;
    // Command 0 is data, not a parameter. A refused command must leave the options as they were.
    for (uint8_t unknown :
         {uint8_t{0}, uint8_t{6}, uint8_t{7}, uint8_t{14}, kiss::return_from_kiss})
        EXPECT_FALSE(apply_kiss_param(p, unknown, 99)) << int{unknown};
    EXPECT_EQ(p.txdelay_ms, before.txdelay_ms);
    EXPECT_EQ(p.persistence, before.persistence);
}

TEST(ChannelAccess, WaitsForACarrierToEndThenSendsTheWholeQueueAtOnce) {
    RunningAccess r;
    // At 255 the station sends in the first free slot, so only the carrier can hold it back.
    r.access.set_param(kiss::persistence, 255);
    // Set before the thread starts; otherwise the first frame could go out alone before the others
    // are queued.
    r.radio.busy = true;
    r.start();
    for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(r.access.enqueue(Bytes{i, i}));
    // Five deferrals show that the loop has looked at the channel several times with frames
    // waiting, so the zero below is not just a slow start.
    ASSERT_TRUE(eventually([&] { return r.access.deferrals() >= 5; }));
    EXPECT_EQ(r.radio.count(), 0u) << "keyed up over a busy channel";

    r.radio.busy = false;
    ASSERT_TRUE(eventually([&] { return r.radio.count() == 1; }));
    std::lock_guard g(r.radio.m);
    EXPECT_EQ(r.radio.sent[0], (FrameBatch{{1, 1}, {2, 2}, {3, 3}}));
}

TEST(ChannelAccess, PersistenceSetsTheShareOfSlotsThatTransmit) {
    struct Case {
        int persistence;
        bool busy;
        bool fullduplex;
        double lo, hi;  // deferrals per transmission
    };
    // P = 63: p = 1/4, so 3 deferrals per transmission on average.
    const Case cases[] = {{255, false, false, 0, 0},
                          {63, false, false, 2.2, 3.8},
                          {0, true, true, 0, 0}};  // full duplex ignores carrier
    for (const auto &c : cases) {
        RunningAccess r;
        r.access.set_param(kiss::persistence, static_cast<uint8_t>(c.persistence));
        // Slots of no length let the many deferrals pass without slowing the test.
        r.access.set_param(kiss::slottime, 0);
        r.access.set_param(kiss::fullduplex, c.fullduplex);
        r.radio.busy = c.busy;
        r.start();
        // The chance to send is (P + 1) / 256, so 63 gives 64 / 256 = 1/4 and a mean of (1 - p) /
        // p = 3 deferrals. Over 300 transmissions the mean strays by about 0.2, so the bounds of
        // 2.2 and 3.8 lie four deviations out.
        constexpr std::size_t n = 300;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(r.access.enqueue(Bytes{1}));
            // Waiting for each frame keeps them from being batched, so that 300 frames are 300
            // transmissions and the division below is right.
            ASSERT_TRUE(eventually([&] { return r.radio.count() == i + 1; }));
        }
        const double per_tx = static_cast<double>(r.access.deferrals()) / n;
        EXPECT_GE(per_tx, c.lo) << "P=" << c.persistence;
        EXPECT_LE(per_tx, c.hi) << "P=" << c.persistence;
    }
}

TEST(ChannelAccess, BoundsTheQueueAndTheLengthOfOneTransmission) {
    RunningAccess r;
    r.access.set_param(kiss::persistence, 255);
    r.radio.busy = true;  // hold everything until the queue is full
    r.start();
    // Three of these fit in one transmission and a fourth does not. The first byte of each frame
    // is its number, which the order check reads back; one byte is enough for up to 256 frames.
    const std::size_t third = ChannelAccess::max_batch_bytes / 3;
    for (std::size_t i = 0; i < ChannelAccess::max_queue; ++i)
        ASSERT_TRUE(r.access.enqueue(Bytes(third, static_cast<uint8_t>(i))));
    // A full queue turns the frame away at once instead of making the caller wait.
    EXPECT_FALSE(r.access.enqueue(Bytes{0xEE})) << "queue has no bound";

    r.radio.busy = false;
    // The extra one is the short last batch. The sum holds only while max_queue is not a multiple
    // of 3: ten frames, for example, would go out as 3, 3, 3 and 1.
    ASSERT_TRUE(eventually([&] { return r.radio.count() == ChannelAccess::max_queue / 3 + 1; }));
    std::lock_guard g(r.radio.m);
    std::size_t next = 0;
    for (const auto &batch : r.radio.sent) {
        EXPECT_LE(batch.size(), 3u);
        for (const auto &f : batch) EXPECT_EQ(f[0], next++) << "frames reordered";
    }
    // Together with the order check this shows that no accepted frame was lost or sent twice.
    EXPECT_EQ(next, ChannelAccess::max_queue);
}

TEST(ChannelAccess, AFrameLongerThanOneTransmissionStillGoesOut) {
    RunningAccess r;
    r.access.set_param(kiss::persistence, 255);
    r.start();
    // One byte over the limit. The limit must stop further frames from joining a batch, not the
    // first one from starting it, or this frame would block the head of the queue for good.
    ASSERT_TRUE(r.access.enqueue(Bytes(ChannelAccess::max_batch_bytes + 1, 5)));
    ASSERT_TRUE(eventually([&] { return r.radio.count() == 1; }));
}

// ------------------------------------------------------------ KISS server

namespace {

KissServerOptions test_options(bool pty = false) {
    KissServerOptions o;
    o.port = 0;
    o.pty = pty;
    return o;
}

// A KISS server polled on its own thread, which collects the clients' frames. Unlike the channel
// access above it starts at once. The thread is declared last because its callback uses server, m
// and frames.
struct RunningServer {
    KissServer server;
    std::mutex m;
    std::vector<kiss::Frame> frames;
    ServingThread thread;
    // frame_cost stands for a slow consumer of client frames.
    explicit RunningServer(const KissServerOptions &o = test_options(),
                           std::chrono::microseconds frame_cost = 0us)
        : server(o),
          thread(
              [this, frame_cost] {
                  server.poll_once(50, [this, frame_cost](const kiss::Frame &f) {
                      // The sleep comes before the lock, so a slow consumer does not also hold up
                      // the test when it looks at frames.
                      if (frame_cost > 0us) std::this_thread::sleep_for(frame_cost);
                      std::lock_guard g(m);
                      frames.push_back(f);
                  });
              },
              [this] { server.wake(); }) {}
    std::size_t count() {
        std::lock_guard g(m);
        return frames.size();
    }
};

// Relies on a single write taking everything. The ASSERT ends this helper only, not the test that
// called it.
void send_all(int fd, const Bytes &b) {
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// Searches the whole list, because frames from other clients may lie before the one wanted. The
// serving thread cannot add frames while the scan holds the lock.
bool any_frame_is(RunningServer &s, const Bytes &payload) {
    std::lock_guard g(s.m);
    for (const auto &f : s.frames)
        if (f.payload == payload) return true;
    return false;
}

Bytes awkward_payload() {
    // KISS specials, line-discipline characters a tty would interpret
    // (CR, LF, ^C, ^Q, ^S, ^D, DEL) and the top of the byte range.
    return {0x82, 0xA0, kiss::FEND, kiss::FESC, 0x0D, 0x0A, 0x03,
            0x11, 0x13, 0x04,       0x7F,       0xFF, 0x00, kiss::TFEND};
}

}  // namespace

TEST(KissServer, FramesFromAnyClientArriveAndBroadcastsReachEveryClient) {
    RunningServer s;
    const int a = connect_to(s.server.port());
    const int b = connect_to(s.server.port());
    // connect() succeeds as soon as the kernel has the connection, which may be before the server
    // accepts it. A broadcast sent earlier could miss a client.
    ASSERT_TRUE(eventually([&] { return s.server.clients() == 2; }));

    // Client a's frame arrives in two writes, split inside an escape.
    const Bytes wire = kiss::encode(0, kiss::data, awkward_payload());
    // The wire starts FEND, 0x00, 0x82, 0xA0, FESC, so five bytes end the first write right after
    // the FESC and its second half comes with the next write.
    const auto cut = static_cast<std::ptrdiff_t>(5);
    ASSERT_EQ(wire[4], kiss::FESC);
    send_all(a, Bytes(wire.begin(), wire.begin() + cut));
    // Gives the server time to read the first part alone; without the pause the two writes could
    // arrive as one.
    std::this_thread::sleep_for(20ms);
    send_all(a, Bytes(wire.begin() + cut, wire.end()));
    send_all(b, kiss::encode(0, kiss::txdelay, Bytes{25}));
    ASSERT_TRUE(eventually([&] { return s.count() == 2; }));
    {
        std::lock_guard g(s.m);
        // The two clients' frames may arrive in either order, so each is judged by its command,
        // not its position.
        for (const auto &f : s.frames)
            EXPECT_EQ(f.payload, f.command == kiss::data ? awkward_payload() : Bytes{25});
    }

    s.server.broadcast(awkward_payload());
    EXPECT_EQ(read_some(a, wire.size()), wire);
    EXPECT_EQ(read_some(b, wire.size()), wire);
    close(a);
    close(b);
}

TEST(KissServer, AHostileClientDisturbsNoOtherClient) {
    RunningServer s;
    const int good = connect_to(s.server.port());
    const int bad = connect_to(s.server.port());
    ASSERT_TRUE(eventually([&] { return s.server.clients() == 2; }));

    // The first two bytes come before any FEND and are noise, so that FESC is not counted. The
    // next frame holds the one bad escape, and the 5000 bytes make the one oversize frame, which
    // gives the exact counts checked at the end.
    Bytes garbage = {kiss::FESC, 0x00, kiss::FEND, 0x00, kiss::FESC, 0x42, kiss::FEND, 0x00};
    garbage.insert(garbage.end(), 5000, 0x55);  // far over the frame limit
    garbage.push_back(kiss::FEND);
    garbage.insert(garbage.end(), {0x00, 'h', 'a', 'l', 'f'});  // never ended
    send_all(bad, garbage);
    // The good client's frame lands while the bad one sits in a frame.
    send_all(good, kiss::encode(0, kiss::data, Bytes{'o', 'k'}));
    ASSERT_TRUE(eventually([&] { return s.count() == 1; }));
    close(bad);  // gone mid-frame
    // Waits until the server has noticed the close, so the broadcast below goes out after the bad
    // client is gone.
    ASSERT_TRUE(eventually([&] { return s.server.clients() == 1; }));

    s.server.broadcast(Bytes{'r', 'x'});
    const Bytes want = kiss::encode(0, kiss::data, Bytes{'r', 'x'});
    EXPECT_EQ(read_some(good, want.size()), want);
    {
        std::lock_guard g(s.m);
        EXPECT_EQ(s.frames[0].payload, (Bytes{'o', 'k'}));
    }
    // The totals belong to the server, so they outlast the client that caused them.
    const auto c = s.server.counts();
    EXPECT_EQ(c.oversize, 1u);
    EXPECT_EQ(c.bad_escape, 1u);
    close(good);
}

TEST(KissServer, AClientThatStopsReadingIsDroppedNotWaitedFor) {
    RunningServer s;
    const int reader = connect_to(s.server.port());
    const int stuck = connect_to(s.server.port(), 4096);
    ASSERT_TRUE(eventually([&] { return s.server.clients() == 2; }));

    // More than the kernel's socket buffers and the server's backlog can
    // hold for a client that never reads.
    const Bytes payload(1000, 0x42);
    const Bytes one = kiss::encode(0, kiss::data, payload);
    // A wire frame is 1003 bytes: the payload needs no escapes and gains two FENDs and a type
    // byte. 12000 of them are about 12 MB.
    constexpr std::size_t frames = 12000;
    std::atomic<std::size_t> got{0};
    // The good client must read while the broadcasts run, or it would fall behind and be dropped
    // as well.
    std::thread drain([&] { got = read_some(reader, one.size() * frames).size(); });
    for (std::size_t i = 0; i < frames; ++i) {
        s.server.broadcast(payload);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // let the poll loop keep up
    }
    drain.join();
    // Not a byte may be missing for the client that keeps reading, whatever happens to the stuck
    // one.
    EXPECT_EQ(got.load(), one.size() * frames);
    EXPECT_TRUE(eventually([&] { return s.server.clients() == 1; }));
    EXPECT_GE(s.server.counts().dropped_slow, 1u);
    close(reader);
    close(stuck);
}

TEST(KissServer, PseudoTerminalCarriesBinaryFramesBothWays) {
    RunningServer s(test_options(true));
    ASSERT_FALSE(s.server.pty_path().empty());
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int tty = open(s.server.pty_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    const Bytes wire = kiss::encode(0, kiss::data, awkward_payload());
    send_all(tty, wire);
    ASSERT_TRUE(eventually([&] { return s.count() == 1; }));
    {
        std::lock_guard g(s.m);
        EXPECT_EQ(s.frames[0].payload, awkward_payload());
    }
    // What comes back is exactly the broadcast: no echo of our own frame,
    // no CR/LF translation.
    s.server.broadcast(awkward_payload());
    // One byte more than expected is asked for, so that anything extra, such as an echo or an
    // added CR, would show up in the comparison.
    EXPECT_EQ(read_some(tty, wire.size() + 1), wire);
    close(tty);
}

TEST(KissServer, AFloodingClientDoesNotStarveANewcomer) {
    // The consumer of client frames takes 20 us a frame: a client writing
    // small frames as fast as it can keeps the server's input always full.
    RunningServer s(test_options(), 20us);
    const int flooder = connect_to(s.server.port());
    ASSERT_TRUE(eventually([&] { return s.server.clients() == 1; }));
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        Bytes burst;
        // Each frame is 4 bytes on the wire, so a burst is 16 KB and costs the consumer at least
        // 4096 x 20 us, about 82 ms.
        for (int i = 0; i < 4096; ++i) {
            const Bytes f = kiss::encode(0, kiss::data, Bytes{0x01});
            burst.insert(burst.end(), f.begin(), f.end());
        }
        while (flooding) [[maybe_unused]] auto n = ::write(flooder, burst.data(), burst.size());
    });
    std::this_thread::sleep_for(200ms);  // the flood is in full swing

    const int newcomer = connect_to(s.server.port());
    send_all(newcomer, kiss::encode(0, kiss::data, Bytes{'h', 'i'}));
    EXPECT_TRUE(eventually([&] {
        return any_frame_is(s, Bytes{'h', 'i'});
    })) << "a newcomer waited more than 10 s behind a flooding client";
    // The order matters. The flood thread may be blocked in write() and not see the flag, so the
    // shutdown is needed to release it before the join. The descriptor is closed after the join,
    // so the thread cannot write to a reused number.
    flooding = false;
    shutdown(flooder, SHUT_RDWR);
    flood.join();
    close(flooder);
    close(newcomer);
}

TEST(KissServer, IdleClientsGiveWayToNewcomersAndARefusalSaysWhy) {
    auto o = test_options();
    o.max_clients = 2;
    o.idle_timeout = 1s;
    // The log hook holds references to lm and log, so both are declared before the server and
    // outlive it.
    std::mutex lm;
    std::vector<std::string> log;
    o.log = [&](const std::string &l) {
        std::lock_guard g(lm);
        log.push_back(l);
    };
    RunningServer s(o);
    // Two clients take every slot, start a frame and fall silent.
    const int idle1 = connect_to(s.server.port());
    const int idle2 = connect_to(s.server.port());
    ASSERT_TRUE(eventually([&] { return s.server.clients() == 2; }));
    // An unfinished frame counts as activity but yields nothing, so a half-sent frame must not
    // protect the slot later.
    send_all(idle1, Bytes{kiss::FEND, 0x00});
    std::this_thread::sleep_for(100ms);  // idle1 falls silent first
    send_all(idle2, Bytes{kiss::FEND, 0x00});

    // Before they have been idle long enough a newcomer is refused, with the
    // reason and the options that set it in the log.
    const int early = connect_to(s.server.port());
    EXPECT_TRUE(closed_by_peer(early));
    EXPECT_TRUE(eventually([&] { return s.server.counts().refused == 1; }));
    {
        std::lock_guard g(lm);
        const bool said_why = std::any_of(log.begin(), log.end(), [](const std::string &l) {
            return l.find("refused") != std::string::npos &&
                   l.find("--max-clients") != std::string::npos &&
                   l.find("--idle-timeout") != std::string::npos;
        });
        EXPECT_TRUE(said_why);
    }

    // Later the longest idle client gives its slot to the next newcomer.
    std::this_thread::sleep_for(1200ms);
    const int later = connect_to(s.server.port());
    // A successful connect does not prove that the server kept the client, but a frame that
    // arrives does.
    send_all(later, kiss::encode(0, kiss::data, Bytes{'i', 'n'}));
    EXPECT_TRUE(eventually([&] { return any_frame_is(s, Bytes{'i', 'n'}); }));
    EXPECT_TRUE(closed_by_peer(idle1));
    // idle2 and the newcomer: one idle client went, not both.
    EXPECT_EQ(s.server.clients(), 2u);
    for (int fd : {idle1, idle2, early, later}) close(fd);
}

TEST(KissServer, AListeningClientKeepsItsSlotWhileThereIsRoom) {
    auto o = test_options();
    o.idle_timeout = 100ms;
    RunningServer s(o);
    const int listener = connect_to(s.server.port());
    ASSERT_TRUE(eventually([&] { return s.server.clients() == 1; }));
    // Three times the idle timeout. Being idle costs a client its slot only when a newcomer needs
    // it, so one that just listens must still get the broadcast.
    std::this_thread::sleep_for(300ms);
    s.server.broadcast(Bytes{'r', 'x'});
    const Bytes want = kiss::encode(0, kiss::data, Bytes{'r', 'x'});
    EXPECT_EQ(read_some(listener, want.size()), want);
    close(listener);
}
