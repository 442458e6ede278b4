// Typed receiver reports on whole transmissions: each one follows the
// diagnostic lines it stands for and carries their figures, and the symbol
// phasors decide to exactly the bits the receiver delivers.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "coding/blockcodes.h"
#include "coding/interleaver.h"
#include "iface/config.h"
#include "rx/rxharness.h"

namespace {

using namespace rxtest;

struct reportcase {
    const char *name;
    linkcfg cfg;
    double noise;  // standard deviation of added noise, in sample units
};

void PrintTo(const reportcase &c, std::ostream *os) {
    *os << c.name;
}

class Reports : public ::testing::TestWithParam<reportcase> {
protected:
    // One transmission per comparison: the closing fill is random, so two
    // modulations of the same bytes differ.
    auto transmission() const {
        const reportcase &c = GetParam();
        auto audio = transmit(c.cfg, payload(60));
        if (c.noise > 0) addnoise(audio, c.noise, 5);
        appendsilence(audio, 0.5, c.cfg.samprate);
        return audio;
    }
    template <typename Audio>
    reception run(const Audio &audio, unsigned mask = allreports) const {
        return receive(GetParam().cfg, audio, 4096, mask);
    }
    reception run() const { return run(transmission()); }
};

// Every report but the symbol's comes right after its lines, rebuilt from
// its figures; its time lies within the call that raised it.
TEST_P(Reports, FollowTheirLinesWithTheSameFigures) {
    const reception r = run();
    std::vector<int> kinds;
    for (size_t i = 0; i < r.events.size(); ++i) {
        if (r.events[i].rfind("report ", 0) != 0) continue;
        const chorus_report &report = r.reports[kinds.size()].report;
        kinds.push_back(report.kind);
        const std::vector<std::string> lines = linesof(report);
        ASSERT_GE(i, lines.size());
        for (size_t k = 0; k < lines.size(); ++k)
            EXPECT_EQ(r.events[i - lines.size() + k], "log 1 " + lines[k]);
    }
    std::erase(kinds, CHORUS_REPORT_SYMBOL);
    EXPECT_EQ(kinds,
              (std::vector<int>{CHORUS_REPORT_TUNE, CHORUS_REPORT_LOCK, CHORUS_REPORT_LOST}));
    for (const auto &d : r.reports) {
        EXPECT_GT(d.report.sample, d.fedbefore);
        EXPECT_LE(d.report.sample, d.fedafter);
    }
}

// The DQPSK decision of data.cpp taken on the delivered phasors, then the
// plug-in's own deinterleaver and decoder and its byte framing: the first 1
// bit marks the byte boundary.
TEST_P(Reports, SymbolPhasorsDecideToTheDeliveredBits) {
    const reception r = run();
    const std::vector<chorus_report> symbols = r.ofkind(CHORUS_REPORT_SYMBOL);
    ASSERT_FALSE(symbols.empty());
    const linkcfg &cfg = GetParam().cfg;
    const char *params[5] = {cfg.bitrate, cfg.depth, cfg.fectype, nullptr, nullptr};
    const configvalues v = readconfig(params, direction::demodulator);
    const blockcode code{v.fectype, wordbitsfor(v.fectype)};
    interleaver il{};
    il.depth = v.depth;
    ilvreset(il);
    std::vector<int> bits;
    for (size_t n = 0; n < symbols.size(); ++n) {
        const auto &sym = symbols[n].u.symbol;
        ASSERT_EQ(sym.index, n);
        uint32_t words[2] = {0, 0};
        for (int t = 0; t < CHORUS_TONES; ++t) {
            double psi = std::atan2(double{sym.im[t]}, double{sym.re[t]}) + M_PI / 4;
            if (psi < 0) psi += 2 * M_PI;
            const auto s = static_cast<uint32_t>(static_cast<int>(psi * 2 / M_PI) & 3) ^ 2u;
            const uint32_t d = s ^ (s >> 1);
            words[0] |= ((d >> 1) & 1u) << t;
            words[1] |= (d & 1u) << t;
        }
        for (uint32_t word : words) {
            uint32_t corrections = 0;
            const uint32_t data = fecdecode(code, deinterleave(il, word), corrections);
            for (uint32_t b = 0; b < code.wordbits; ++b) bits.push_back((data >> b) & 1);
        }
    }
    const auto first = std::find(bits.begin(), bits.end(), 1);
    ASSERT_NE(first, bits.end());
    const std::vector<int> framed(first + 1, bits.end());
    const std::vector<int> delivered = tobits(r.bytes);
    ASSERT_FALSE(delivered.empty());
    ASSERT_GE(framed.size(), delivered.size());
    EXPECT_EQ(std::vector<int>(framed.begin(), framed.begin() + std::ssize(delivered)), delivered);
}

// Asking for some kinds delivers those alone and changes nothing else.
TEST_P(Reports, MaskSelectsKindsAndChangesNothingElse) {
    const auto audio = transmission();
    const reception none = run(audio, 0);
    const unsigned mask =
        CHORUS_REPORT_BIT(CHORUS_REPORT_TUNE) | CHORUS_REPORT_BIT(CHORUS_REPORT_LOST);
    const reception some = run(audio, mask);
    EXPECT_EQ(some.lines, none.lines);
    EXPECT_EQ(some.bytes, none.bytes);
    EXPECT_EQ(some.states, none.states);
    ASSERT_EQ(some.reports.size(), 2u);
    EXPECT_EQ(some.reports[0].report.kind, CHORUS_REPORT_TUNE);
    EXPECT_EQ(some.reports[1].report.kind, CHORUS_REPORT_LOST);
}

INSTANTIATE_TEST_SUITE_P(
    Links, Reports,
    ::testing::Values(
        reportcase{"uncoded", {.depth = "0", .fectype = "0"}, 0.0},
        reportcase{"defaultsnoisy", {}, 1500.0},
        reportcase{"hamming48000", {.depth = "4", .fectype = "1", .samprate = 48000}, 300.0}),
    [](const ::testing::TestParamInfo<reportcase> &info) { return std::string(info.param.name); });

}  // namespace
