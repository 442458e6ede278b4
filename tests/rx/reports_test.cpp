// Typed receiver reports on whole transmissions: each one follows the
// diagnostic lines it stands for and carries their figures, the symbol
// phasors decide to exactly the bits the receiver delivers, the tone
// values form exactly those phasors, and the decoded code words account for
// every correction counted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
    std::erase(kinds, CHORUS_REPORT_TONES);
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

// The tone values come in the documented order (the reference before data
// symbol 0, then each symbol's values before its phasors), and the phasor
// formed from consecutive values in double precision is the delivered one,
// to the bit.
TEST_P(Reports, ToneValuesFormTheSymbolPhasors) {
    const reception r = run();
    std::vector<chorus_report> seq;
    for (const auto &d : r.reports)
        if (d.report.kind == CHORUS_REPORT_TONES || d.report.kind == CHORUS_REPORT_SYMBOL)
            seq.push_back(d.report);
    ASSERT_GT(seq.size(), 3u);
    ASSERT_EQ(seq[0].kind, CHORUS_REPORT_TONES);
    EXPECT_EQ(seq[0].u.tones.reference, 1);
    EXPECT_EQ(seq[0].u.tones.index, 0u);
    const chorus_report *previous = &seq[0];
    ASSERT_EQ((seq.size() - 1) % 2, 0u);
    for (size_t at = 1; at < seq.size(); at += 2) {
        const uint32_t n = static_cast<uint32_t>(at / 2);
        const chorus_report &tones = seq[at], &symbol = seq[at + 1];
        ASSERT_EQ(tones.kind, CHORUS_REPORT_TONES) << "symbol " << n;
        ASSERT_EQ(symbol.kind, CHORUS_REPORT_SYMBOL) << "symbol " << n;
        EXPECT_EQ(tones.u.tones.reference, 0);
        EXPECT_EQ(tones.u.tones.index, n);
        EXPECT_EQ(symbol.u.symbol.index, n);
        const auto &p = previous->u.tones, &c = tones.u.tones;
        for (int t = 0; t < CHORUS_TONES; ++t) {
            const double pre = p.re[t], pim = p.im[t], cre = c.re[t], cim = c.im[t];
            EXPECT_EQ(static_cast<float>(pre * cre + pim * cim), symbol.u.symbol.re[t])
                << "symbol " << n << " tone " << t;
            EXPECT_EQ(static_cast<float>(pim * cre - pre * cim), symbol.u.symbol.im[t])
                << "symbol " << n << " tone " << t;
        }
        previous = &tones;
    }
}

// Asking for the tone values as well adds them and nothing else: every
// other report, line, byte and state is the same, in the same order, as
// without them, and as without any reports.
TEST_P(Reports, ToneValuesChangeNothingElse) {
    const auto audio = transmission();
    const reception none = run(audio, 0);
    const reception without = run(audio, allreports & ~CHORUS_REPORT_BIT(CHORUS_REPORT_TONES));
    const reception with = run(audio, allreports);
    EXPECT_TRUE(without.ofkind(CHORUS_REPORT_TONES).empty());
    EXPECT_FALSE(with.ofkind(CHORUS_REPORT_TONES).empty());
    for (const reception *r : {&none, &without}) {
        EXPECT_EQ(with.lines, r->lines);
        EXPECT_EQ(with.bytes, r->bytes);
        EXPECT_EQ(with.states, r->states);
    }
    std::vector<std::string> others = with.events;
    std::erase(others, "report " + std::to_string(CHORUS_REPORT_TONES));
    EXPECT_EQ(others, without.events);
    const auto symbols = with.ofkind(CHORUS_REPORT_SYMBOL);
    const auto alone = without.ofkind(CHORUS_REPORT_SYMBOL);
    ASSERT_EQ(symbols.size(), alone.size());
    for (size_t n = 0; n < symbols.size(); ++n)
        EXPECT_EQ(std::memcmp(&symbols[n].u.symbol, &alone[n].u.symbol, sizeof symbols[n].u.symbol),
                  0)
            << "symbol " << n;
}

// The decoded code words: one report per data symbol, after its phasors
// and before the next symbol's, whose counted corrections add up to the
// LOST report's figures; asking for them changes nothing else.
TEST_P(Reports, WordsAddUpToTheLostReport) {
    const auto audio = transmission();
    const reception without = run(audio);
    const reception r = run(audio, allreports | CHORUS_REPORT_BIT(CHORUS_REPORT_WORDS));
    EXPECT_EQ(r.lines, without.lines);
    EXPECT_EQ(r.bytes, without.bytes);
    EXPECT_EQ(r.states, without.states);
    std::vector<std::string> others = r.events;
    std::erase(others, "report " + std::to_string(CHORUS_REPORT_WORDS));
    EXPECT_EQ(others, without.events);
    // A symbol's bytes come before its WORDS report, none after it.
    bool words_last = false;
    for (const std::string &e : r.events) {
        if (e == "report " + std::to_string(CHORUS_REPORT_WORDS)) words_last = true;
        if (e == "report " + std::to_string(CHORUS_REPORT_SYMBOL)) words_last = false;
        if (e.rfind("byte ", 0) == 0) {
            EXPECT_FALSE(words_last) << "a byte after its WORDS report";
        }
    }

    std::vector<chorus_report> seq;
    for (const auto &d : r.reports)
        if (d.report.kind == CHORUS_REPORT_WORDS || d.report.kind == CHORUS_REPORT_SYMBOL)
            seq.push_back(d.report);
    ASSERT_FALSE(seq.empty());
    ASSERT_EQ(seq.size() % 2, 0u);
    int pertone[CHORUS_TONES] = {};
    int words = 0;
    for (size_t at = 0; at < seq.size(); at += 2) {
        const auto n = static_cast<uint32_t>(at / 2);
        ASSERT_EQ(seq[at].kind, CHORUS_REPORT_SYMBOL) << "symbol " << n;
        ASSERT_EQ(seq[at + 1].kind, CHORUS_REPORT_WORDS) << "symbol " << n;
        EXPECT_EQ(seq[at].u.symbol.index, n);
        const auto &w = seq[at + 1].u.words;
        EXPECT_EQ(w.index, n);
        if (!w.counted) continue;
        words += 2;
        for (const uint32_t c : w.corrected)
            for (int t = 0; t < CHORUS_TONES; ++t) pertone[t] += static_cast<int>((c >> t) & 1u);
    }
    const std::vector<chorus_report> lost = r.ofkind(CHORUS_REPORT_LOST);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(words, lost[0].u.lost.words);
    for (int t = 0; t < CHORUS_TONES; ++t)
        EXPECT_EQ(pertone[t], lost[0].u.lost.fec_per_tone[t]) << "tone " << t;
}

INSTANTIATE_TEST_SUITE_P(
    Links, Reports,
    ::testing::Values(
        reportcase{"uncoded", {.depth = "0", .fectype = "0"}, 0.0},
        reportcase{"defaultsnoisy", {}, 1500.0},
        reportcase{"hamming48000", {.depth = "4", .fectype = "1", .samprate = 48000}, 300.0}),
    [](const ::testing::TestParamInfo<reportcase> &test) { return std::string(test.param.name); });

}  // namespace
