// Instance lifecycle through the exported functions: init, the streaming
// calls' guards, refused sample rates and instances on several threads.
// labels: thread
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chorus.h"
#include "iface/config.h"
#include "iface/instances.h"

namespace {

// What a host's callbacks and log sink saw, in order.
struct hostlog {
    std::vector<std::string> events;
    std::vector<uint8_t> bytes;
    std::vector<int> states;
    int reads = 0;
    size_t nextbyte = 0;
    std::vector<uint8_t> tosend;
};

int onread(void *user, unsigned char *buf, int) {
    auto &h = *static_cast<hostlog *>(user);
    ++h.reads;
    if (h.nextbyte >= h.tosend.size()) return 0;
    buf[0] = h.tosend[h.nextbyte++];
    return 1;
}

int onstate(void *user, int state) {
    auto &h = *static_cast<hostlog *>(user);
    h.states.push_back(state);
    h.events.push_back("state " + std::to_string(state));
    return 0;
}

int onwrite(void *user, const unsigned char *buf, int count) {
    auto &h = *static_cast<hostlog *>(user);
    h.bytes.insert(h.bytes.end(), buf, buf + count);
    h.events.push_back("byte");
    return 0;
}

void onlog(void *user, int level, const char *text) {
    static_cast<hostlog *>(user)->events.push_back(std::to_string(level) + " " + text);
}

std::vector<uint8_t> payload(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
    return p;
}

// Log lines go to the fixture's record; each test starts and ends with the
// default discarding logger, since the sink is process-wide.
class Lifecycle : public ::testing::Test {
protected:
    hostlog log;
    void SetUp() override { setlogger(onlog, &log); }
    void TearDown() override { setlogger(nullptr, nullptr); }
};

modstate *newmod(hostlog &h, const char *bitrate = nullptr) {
    const char *params[5] = {bitrate};
    int preferred = 0;
    modstate *m = modconfig(&preferred, params);
    modsetcallbacks(m, onread, &h);
    return m;
}

demodstate *newdemod(hostlog &h, const char *bitrate = nullptr) {
    const char *params[5] = {bitrate};
    int preferred = 0;
    demodstate *d = demodconfig(&preferred, params);
    demodsetcallbacks(d, onstate, onwrite, &h);
    return d;
}

// Hops of audio from a running modulator, concatenated.
std::vector<int16_t> hops(modstate *m, int count, unsigned numsamp = maxbufsize) {
    std::vector<int16_t> audio, buf(maxbufsize);
    for (int i = 0; i < count; ++i) {
        const int n = modmodulate(m, buf.data(), numsamp);
        audio.insert(audio.end(), buf.begin(), buf.begin() + n);
    }
    return audio;
}

TEST_F(Lifecycle, TooSmallBufferIsRefusedWithoutAdvancing) {
    hostlog a, b;
    a.tosend = b.tosend = payload(100);
    modstate *ma = newmod(a);
    modstate *mb = newmod(b);
    modinit(ma, 8000);
    modinit(mb, 8000);
    ASSERT_EQ(ma->txcore.bufsize, 111u);

    std::vector<int16_t> buf(111, 0x5555);
    EXPECT_EQ(modmodulate(ma, buf.data(), 110), 0);
    EXPECT_EQ(log.events, std::vector<std::string>{"0 Error: numsamp < s->bufsize\n"});
    EXPECT_EQ(buf, std::vector<int16_t>(111, 0x5555));  // nothing written

    // From here on ma must run exactly like mb, which never saw the refusal;
    // 100 hops reach into the data phase, before the random fill.
    const int n = modmodulate(ma, buf.data(), 111);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 111);
    const std::vector<int16_t> first(buf.begin(), buf.begin() + n);
    EXPECT_EQ(hops(mb, 1, 111), first);
    EXPECT_EQ(hops(ma, 100), hops(mb, 100));
    EXPECT_GT(a.reads, 0);
    EXPECT_EQ(a.reads, b.reads);
    modkill(ma);
    modkill(mb);
}

TEST_F(Lifecycle, DemodinitReportsCarrierOffAndTheBitrate) {
    hostlog h;
    for (const char *rate : {static_cast<const char *>(nullptr), "3000"}) {
        demodstate *d = newdemod(h, rate);
        int bitrate = -1;
        h.states.clear();
        demodinit(d, 8000, &bitrate);
        EXPECT_EQ(h.states, std::vector<int>{0});
        EXPECT_EQ(bitrate, rate ? 3000 : 2500);
        demodkill(d);
    }
}

TEST_F(Lifecycle, DemodulateWithoutSamplesChangesNothing) {
    hostlog h;
    demodstate *d = newdemod(h);
    int bitrate = 0;
    demodinit(d, 8000, &bitrate);
    const std::vector<int16_t> some(50, 1000);
    demoddemodulate(d, some.data(), 50);  // leave samples waiting in inbuf
    h.events.clear();
    std::vector<unsigned char> before(sizeof(demodstate));
    std::memcpy(before.data(), d, sizeof(demodstate));
    for (const int numsamp : {0, -1, INT_MIN}) demoddemodulate(d, nullptr, numsamp);
    EXPECT_EQ(std::memcmp(before.data(), d, sizeof(demodstate)), 0);
    EXPECT_TRUE(h.events.empty());
    demodkill(d);
}

TEST_F(Lifecycle, KillAcceptsNullAndVersionIsTwo) {
    modkill(nullptr);
    demodkill(nullptr);
    EXPECT_EQ(getversion(), 2);
}

// Every rate a sound device is likely to offer works, at both ends of the
// bit-rate range: one hop is 32 internal samples at the host rate, give or
// take one, and fits bufsize; each demodulator starts its search.
TEST_F(Lifecycle, AcceptsOrdinaryHostRates) {
    const unsigned rates[] = {minsamprate, 8000,  11025, 16000,  22050,  32000,      44100,
                              48000,       88200, 96000, 176400, 192000, maxsamprate};
    for (const char *bitrate : {"1000", "2500", "5000"}) {
        for (const unsigned rate : rates) {
            SCOPED_TRACE(std::string(bitrate) + " bit/s at " + std::to_string(rate) + " Hz");
            hostlog h;
            modstate *m = newmod(h, bitrate);
            demodstate *d = newdemod(h, bitrate);
            modinit(m, rate);
            int br = 0;
            demodinit(d, rate, &br);
            EXPECT_EQ(h.states, std::vector<int>{0});
            std::vector<int16_t> buf(maxbufsize);
            const int n = modmodulate(m, buf.data(), maxbufsize);
            // The resampler steps in float, hence the small margin over one.
            const double expected = 32.0 * rate / fsintof(m->txcore.bitrate);
            EXPECT_LE(std::fabs(n - expected), 1.01);
            EXPECT_LE(static_cast<unsigned>(n), m->txcore.bufsize);
            demoddemodulate(d, buf.data(), n);
            modkill(m);
            demodkill(d);
        }
    }
    for (const std::string &line : log.events) EXPECT_NE(line.rfind("0 ", 0), 0u) << line;
}

// A rate outside 1000..384000 Hz is refused with an error line and leaves
// the instance inert, also one that was running, until a valid init.
TEST_F(Lifecycle, RefusedRateLeavesInstanceInertUntilValidInit) {
    for (const unsigned bad : {0u, 999u, maxsamprate + 1, 4294967295u}) {
        SCOPED_TRACE(bad);
        for (const bool wasrunning : {false, true}) {
            hostlog h;
            h.tosend = payload(1000);
            modstate *m = newmod(h);
            demodstate *d = newdemod(h);
            std::vector<int16_t> buf(maxbufsize, 0);
            int bitrate = 0;
            if (wasrunning) {
                modinit(m, 8000);
                demodinit(d, 8000, &bitrate);
                for (int i = 0; i < 3; ++i) modmodulate(m, buf.data(), maxbufsize);
            }
            log.events.clear();
            h.events.clear();
            h.states.clear();
            const int reads = h.reads;

            modinit(m, bad);
            bitrate = -1;
            demodinit(d, bad, &bitrate);
            ASSERT_EQ(log.events.size(), 2u);
            for (const std::string &line : log.events) {
                EXPECT_EQ(line.rfind("0 Error", 0), 0u) << line;
                EXPECT_EQ(line.back(), '\n');
            }
            EXPECT_EQ(bitrate, 2500);

            log.events.clear();
            const std::vector<int16_t> loud(5000, 12000);
            EXPECT_EQ(modmodulate(m, buf.data(), maxbufsize), 0);
            demoddemodulate(d, loud.data(), static_cast<int>(loud.size()));
            EXPECT_TRUE(h.events.empty());
            EXPECT_EQ(h.reads, reads);
            EXPECT_TRUE(log.events.empty());

            modinit(m, 8000);
            demodinit(d, 8000, &bitrate);
            EXPECT_EQ(h.states, std::vector<int>{0});
            EXPECT_GT(modmodulate(m, buf.data(), maxbufsize), 0);
            modkill(m);
            demodkill(d);
        }
    }
}

constexpr int txhops = 120;  // tune, preamble, references and data: no random fill

std::vector<int16_t> transmission(const char *bitrate, unsigned rate) {
    hostlog h;
    h.tosend = payload(60);
    modstate *m = newmod(h, bitrate);
    modinit(m, rate);
    auto audio = hops(m, txhops);
    modkill(m);
    return audio;
}

hostlog reception(const char *bitrate, unsigned rate, const std::vector<int16_t> &audio) {
    hostlog h;
    demodstate *d = newdemod(h, bitrate);
    int br = 0;
    demodinit(d, rate, &br);
    for (size_t i = 0; i < audio.size(); i += 500)
        demoddemodulate(d, audio.data() + i,
                        static_cast<int>(std::min<size_t>(500, audio.size() - i)));
    demodkill(d);
    return h;
}

// Two instances on two threads at once, the first of them building the
// shared tables: each must give what it gives alone afterwards.
TEST(Threads, InstancesOnTwoThreadsMatchSingleThreadedRuns) {
    struct job {
        const char *bitrate;
        unsigned rate;
        std::vector<int16_t> audio;
        hostlog heard;
    };
    job jobs[2] = {{"2500", 8000, {}, {}}, {"4000", 48000, {}, {}}};
    {
        std::thread t0([&] { jobs[0].audio = transmission(jobs[0].bitrate, jobs[0].rate); });
        std::thread t1([&] { jobs[1].audio = transmission(jobs[1].bitrate, jobs[1].rate); });
        t0.join();
        t1.join();
    }
    {
        std::thread t0(
            [&] { jobs[0].heard = reception(jobs[0].bitrate, jobs[0].rate, jobs[0].audio); });
        std::thread t1(
            [&] { jobs[1].heard = reception(jobs[1].bitrate, jobs[1].rate, jobs[1].audio); });
        t0.join();
        t1.join();
    }
    for (const job &j : jobs) {
        SCOPED_TRACE(j.bitrate);
        EXPECT_EQ(transmission(j.bitrate, j.rate), j.audio);
        EXPECT_EQ(reception(j.bitrate, j.rate, j.audio).events, j.heard.events);
        // The receiver locked on what the other thread sent.
        EXPECT_GE(j.heard.states.size(), 2u);
    }
}

}  // namespace
