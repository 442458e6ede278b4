// The receive phases and the mixer on hand-made tone values, where the
// expected figures can be worked out exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "dsp/tables.h"
#include "iface/instances.h"
#include "rx/data.h"
#include "rx/frontend.h"
#include "rx/preamble.h"
#include "rx/rxharness.h"
#include "rx/tune.h"

namespace {

using rxtest::reception;

constexpr double pi = 3.141592653589793;
constexpr double maxerrpow = pi * pi / 16;

cplx polar(double mag, double angle) {
    return {static_cast<float>(mag * std::cos(angle)), static_cast<float>(mag * std::sin(angle))};
}

// A zeroed demodulator whose callbacks, typed reports and log lines land in
// r; uncoded,
// without interleaver, at the internal rate of 2500 bit/s.
struct receiver {
    std::unique_ptr<demodstate> s = std::make_unique<demodstate>();
    reception r;

    receiver() {
        maketables();
        s->rxstate = rxtest::onstate;
        s->rxwrite = rxtest::onbyte;
        s->user = &r;
        rxcore &c = rx();
        c.owner = s.get();
        c.fsint = 2666.66675f;
        c.code.fectype = 0;
        c.code.wordbits = 15;
        c.interleaver.depth = 0;
        demodsetreporter(s.get(), rxtest::onreport, rxtest::allreports, &r);
        setlogger(rxtest::online, &r);
    }
    ~receiver() { setlogger(nullptr, nullptr); }
    rxcore &rx() { return s->rxcore; }
};

// One frame of the tune phase in which every tune tone's state already
// equals what the frame brings, so smoothing keeps it: current value x, the
// value one hop earlier y.
void steadytune(rxcore &rx, const cplx (&x)[numtune], const cplx (&y)[numtune]) {
    rx.frameidx = 1;
    for (int i = 0; i < numtune; ++i) {
        rx.tonehist[1][tunetone(i)] = x[i];
        rx.tonehist[0][tunetone(i)] = y[i];
        const double xr = x[i].re, xi = x[i].im, yr = y[i].re, yi = y[i].im;
        rx.tunepow[i] = static_cast<float>(xr * xr + xi * xi);
        rx.tunecorr[i] = {static_cast<float>(yr * xr + yi * xi),
                          static_cast<float>(yi * xr - yr * xi)};
    }
}

struct tunecase {
    const char *name;
    cplx x[numtune];
    cplx y[numtune];
    double afcfreq;
    const char *line;
    int snrkinds[numtune];
};

class TuneAcquisition : public ::testing::TestWithParam<tunecase> {};

TEST_P(TuneAcquisition, SetsTheMixerFromTheMiddleTonesAndReports) {
    const tunecase &c = GetParam();
    receiver rcv;
    rxcore &rx = rcv.rx();
    rx.tunelen = 16;
    rx.lockcount = 31;
    steadytune(rx, c.x, c.y);
    tunemeasure(rx);
    EXPECT_EQ(rcv.r.states, std::vector<int>{1});
    EXPECT_NEAR(rx.afcfreq, c.afcfreq, 1e-8);
    ASSERT_EQ(rcv.r.lines.size(), 1u);
    EXPECT_EQ(rcv.r.lines[0], c.line);
    ASSERT_EQ(rcv.r.reports.size(), 1u);
    const chorus_report &report = rcv.r.reports[0].report;
    EXPECT_EQ(rxtest::linesof(report), std::vector<std::string>{c.line});
    for (int i = 0; i < numtune; ++i) EXPECT_EQ(report.u.tune.snr[i].kind, c.snrkinds[i]) << i;
    EXPECT_EQ(rx.rxhandler, presearch);
    EXPECT_EQ(rx.rxwin, rxdatawin);
    EXPECT_EQ(rx.pretimeout, 112);
    EXPECT_EQ(rx.lockcount, 0);
    EXPECT_EQ(rx.halfsym, 1);
    for (int h = 0; h < 2; ++h) {
        EXPECT_EQ(rx.prepow[h][3], rx.tunepow[3]);
        EXPECT_EQ(rx.precorr2[h][3].re, rx.tunepow[3]);
    }
}

// Angles of -0.2, 0.1, 0.3 and 2.0 rad per hop: the outlier is ignored and
// afcfreq becomes the mean of 0.1 and 0.3 per 16 samples. Repeating power
// 0.9 of 1 is 10 dB. A tone repeating exactly has no measurable noise; one
// with no power at all has no figure and does not count as present.
INSTANTIATE_TEST_SUITE_P(
    Tones, TuneAcquisition,
    ::testing::Values(
        tunecase{"midmean",
                 {{1, 0}, {1, 0}, {1, 0}, {1, 0}},
                 {polar(0.9, -0.2), polar(0.9, 0.1), polar(0.9, 0.3), polar(0.9, 2.0)},
                 0.2 / 16,
                 "Tune tones: -5.3Hz/10.0dB  +2.7Hz/10.0dB  +8.0Hz/10.0dB  +53.1Hz/10.0dB  \n",
                 {}},
        tunecase{
            "nonoise",
            {{1, 0}, {0, 0}, {1, 0}, {1, 0}},
            {{1, 0}, {0, 0}, polar(0.9, 0.1), polar(0.9, 0.3)},
            0.1 / 32,
            "Tune tones: +0.0Hz/>99.9dB  +0.0Hz/--.-dB  +2.7Hz/10.0dB  +8.0Hz/10.0dB  \n",
            {CHORUS_SNR_NO_NOISE, CHORUS_SNR_NO_POWER, CHORUS_SNR_MEASURED, CHORUS_SNR_MEASURED}}),
    [](const ::testing::TestParamInfo<tunecase> &test) { return std::string(test.param.name); });

// After tune tones stop, digital silence leaves averages that decay with the
// ratio of a perfect tone; exact zeros must still count as absent.
TEST(Tune, ZeroTonesAreAbsent) {
    receiver rcv;
    rxcore &rx = rcv.rx();
    rx.tunelen = 16;
    rx.lockcount = 31;
    rx.frameidx = 1;
    for (int i = 0; i < numtune; ++i) {
        rx.tunepow[i] = 1.0f;
        rx.tunecorr[i] = {1.0f, 0.0f};
    }
    tunemeasure(rx);
    EXPECT_EQ(rx.lockcount, 30);
    EXPECT_TRUE(rcv.r.states.empty());
}

TEST(Preamble, SearchAfterTuneTonesTimesOut) {
    for (uint32_t tunelen : {16u, 0u}) {
        SCOPED_TRACE(tunelen);
        receiver rcv;
        rxcore &rx = rcv.rx();
        rx.tunelen = tunelen;
        rx.prelen = 16;
        rx.halfsym = 1;
        rx.pretimeout = 112;
        rx.rxhandler = presearch;
        int frames = 0;
        while (rcv.r.states.empty() && frames < 1000) {
            rx.rxhandler(rx);
            rx.frameidx = (rx.frameidx + 1) % histframes;
            ++frames;
        }
        if (tunelen) {
            EXPECT_EQ(frames, 113);
            EXPECT_EQ(rcv.r.states, std::vector<int>{0});
            EXPECT_EQ(rx.rxhandler, tunemeasure);
            // The report comes before the reset's carrier state.
            EXPECT_EQ(rcv.r.events,
                      (std::vector<std::string>{"report " + std::to_string(CHORUS_REPORT_TIMEOUT),
                                                "state 0"}));
        } else {
            EXPECT_TRUE(rcv.r.states.empty());
            EXPECT_TRUE(rcv.r.events.empty());
        }
    }
}

// A search that ends in digital silence: the averages still hold the
// reversals of the last symbols, but silent tones must not vote for a lock.
TEST(Preamble, SilenceDoesNotCompleteALock) {
    receiver rcv;
    rxcore &rx = rcv.rx();
    rx.prelen = 16;
    rx.lockcount = 15;
    rx.halfsym = 0;
    for (int h = 0; h < 2; ++h) {
        for (int i = 0; i < numtune; ++i) {
            rx.prepow[h][i] = 1.0f;
            rx.precorr2[h][i] = {-1.0f, 0.0f};
        }
    }
    presearch(rx);
    EXPECT_EQ(rx.lockcount, 14);
    EXPECT_TRUE(rcv.r.states.empty());
}

// One symbol in the settling period (every symbol good): noisesum holds
// each tone's squared phase error.
TEST(Data, PhaseErrorPerTone) {
    struct tonecase {
        cplx previous, current;
        double error;
    };
    // z = previous x conj(current) of (1, -1) and (1, 2^-52) lies within an
    // ulp below -pi/4, so psi rounds up to 2 pi and the quadrant to 4.
    const tonecase tones[] = {
        {{1, 0}, {1, 0}, 0.0},
        {polar(1, 0.1), {1, 0}, 0.1},
        {polar(1, pi / 2 + 0.1), {1, 0}, 0.1},
        {polar(1, -pi / 2 - 0.1), {1, 0}, -0.1},
        {polar(1, pi - 0.1), {1, 0}, -0.1},
        {{1, 0}, {0, 0}, -pi / 4},  // silence: no phase, the worst error
        {{0, 0}, {1, 0}, -pi / 4},
        {{1, -1}, {1, 0x1p-52f}, -pi / 4},
    };
    receiver rcv;
    rxcore &rx = rcv.rx();
    datastart(rx);
    rx.halfsym = 0;
    rx.frameidx = 2;
    const int n = static_cast<int>(std::size(tones));
    for (int t = 0; t < numtones; ++t) {
        rx.tonehist[0][t] = t < n ? tones[t].previous : cplx{1, 0};
        rx.tonehist[2][t] = t < n ? tones[t].current : cplx{1, 0};
    }
    datadetect(rx);
    for (int t = 0; t < n; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(rx.noisesum[t], tones[t].error * tones[t].error, 1e-6);
    }
    // The errors less the largest (0.1) and the smallest (-pi/4) sum to
    // -pi/2 - 0.1; their mean over 13 tones, over 1024, moves the mixer.
    EXPECT_NEAR(rx.afcfreq, (-pi / 2 - 0.1) / 13 / 1024, 1e-9);
    EXPECT_EQ(rx.lockcount, 7);
    EXPECT_EQ(rx.wordcount, 2);
    EXPECT_FLOAT_EQ(rx.refsum, static_cast<float>(maxerrpow));
}

// Steps of pi/4 on every tone but the first lie between decisions; the
// first tone never errs. Runs the data phase over such a stretch until the
// carrier is lost (or max_frames half symbols), calling each_symbol with the
// count after every whole symbol; returns the symbols seen.
static int run_erring_stretch(receiver &rcv, int max_frames,
                              const std::function<void(int)> &each_symbol) {
    rxcore &rx = rcv.rx();
    const auto tone = [](int t, int frame) {
        return t == 0 ? cplx{1, 0} : polar(1, -pi / 8 * frame);
    };
    for (int t = 0; t < numtones; ++t) {
        rx.tonehist[0][t] = tone(t, -2);
        rx.tonehist[1][t] = tone(t, -1);
    }
    rx.frameidx = 2;
    int symbols = 0;
    for (int frame = 0; frame < max_frames && rcv.r.states.empty(); ++frame) {
        for (int t = 0; t < numtones; ++t) rx.tonehist[rx.frameidx][t] = tone(t, frame);
        datadetect(rx);
        symbols += rx.halfsym;
        if (rx.halfsym) each_symbol(symbols);
        rx.frameidx = (rx.frameidx + 1) % histframes;
    }
    return symbols;
}

// After a clean stretch the 6th erring symbol is the first bad one and the
// 17th loses the carrier. The first tone never errs, so its S/N has no
// finite value.
TEST(Data, CarrierLostAfterTwelveBadSymbols) {
    receiver rcv;
    rxcore &rx = rcv.rx();
    datastart(rx);
    rx.settlecount = 0;
    rx.lockcount = 12;
    rx.halfsym = 0;
    const int symbols = run_erring_stretch(rcv, 100, [&rx](int n) {
        if (n == 5) {
            EXPECT_EQ(rx.lockcount, 12);
        }
    });
    EXPECT_EQ(symbols, 17);
    EXPECT_EQ(rcv.r.states, std::vector<int>{0});
    ASSERT_EQ(rcv.r.lines.size(), 3u);
    EXPECT_EQ(rcv.r.lines[0].rfind("Carrier lost at: ", 0), 0u);
    EXPECT_EQ(rcv.r.lines[1],
              "FEC errors: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 : 000 / 010\n");
    EXPECT_EQ(rcv.r.lines[2], "S/N ratio:  >99  3  3  3  3  3  3  3  3  3  3  3  3  3  3  dB\n");
    const std::vector<chorus_report> lost = rcv.r.ofkind(CHORUS_REPORT_LOST);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(rxtest::linesof(lost[0]), rcv.r.lines);
    EXPECT_EQ(lost[0].u.lost.snr[0].kind, CHORUS_SNR_NO_NOISE);
    EXPECT_EQ(rcv.r.ofkind(CHORUS_REPORT_SYMBOL).size(), 17u);
}

// The host's carrier hold on the same stretch: five good symbols, then
// only bad ones. A hold starts full at lock and is counted in symbols of
// 2500 bit/s (83.3 per second, rounded up); set back to 0 in the middle of a
// reception, the receiver's own limit of 12 takes over from that symbol.
TEST(Data, CarrierHoldDelaysTheLoss) {
    struct holdcase {
        double seconds;
        int shortenat;  // symbol after which the hold is set to 0, or -1
        int lostat;     // symbol that loses the carrier
    };
    const holdcase cases[] = {
        {0.0, -1, 5 + 11},   // the receiver's own: 6 at lock, +5 good
        {-1.0, -1, 5 + 11},  // below 0: the same
        {0.5, -1, 5 + 42},   // 41.7 symbols, rounded up, from the lock on
        {0.1, -1, 5 + 12},   // shorter than the receiver's own limit of 12
        {0.5, 20, 20 + 12},  // 42 less 15 bad, then clamped to 12
        {1e9, 30, 30 + 12},  // an hour at most, then cut short
    };
    for (const holdcase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, shortened at " << c.shortenat);
        receiver rcv;
        rxcore &rx = rcv.rx();
        rx.bitrate = 2500;
        demodsetcarrierhold(rcv.s.get(), c.seconds);
        datastart(rx);
        rx.settlecount = 0;
        rx.halfsym = 0;
        const int symbols = run_erring_stretch(rcv, 400, [&](int n) {
            if (n == c.shortenat) demodsetcarrierhold(rcv.s.get(), 0);
        });
        EXPECT_EQ(symbols, c.lostat);
        EXPECT_EQ(rcv.r.states, std::vector<int>{0});
        EXPECT_EQ(rcv.r.ofkind(CHORUS_REPORT_LOST).size(), 1u);
    }
}

// The mixer against the plain per-sample formula: same phase bit for bit,
// same samples to float precision, phase kept within [-pi, pi].
TEST(Mixer, MatchesThePlainFormula) {
    receiver rcv;
    rxcore &rx = rcv.rx();
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int hop = 0; hop < 2000; ++hop) {
        if (hop % 100 == 0) rx.afcfreq = unit(gen) * (hop < 1000 ? 0.05f : 3.1f);
        cplx samples[framehop], expected[framehop];
        float phase = rx.afcphase;
        for (int i = 0; i < framehop; ++i) {
            samples[i] = {unit(gen), unit(gen)};
            float p = phase + rx.afcfreq;
            if (p > pi) p = static_cast<float>(p - 2 * pi);
            if (p < -pi) p = static_cast<float>(p + 2 * pi);
            phase = p;
            const double c = std::cos(double{p}), s = std::sin(double{p});
            expected[i] = {static_cast<float>(samples[i].re * c - samples[i].im * s),
                           static_cast<float>(samples[i].re * s + samples[i].im * c)};
        }
        rxmix(rx, samples);
        ASSERT_EQ(rx.afcphase, phase);
        ASSERT_LE(std::abs(rx.afcphase), pi);
        for (int i = 0; i < framehop; ++i) {
            ASSERT_NEAR(samples[i].re, expected[i].re, 2e-7f) << hop << " " << i;
            ASSERT_NEAR(samples[i].im, expected[i].im, 2e-7f) << hop << " " << i;
        }
    }
}

}  // namespace
