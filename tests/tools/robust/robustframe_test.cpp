// Robust mode's transmission format, through synthetic phasors: what the
// plug-in would report for the bytes the transmitter hands it, with noise,
// fades and the symbols that come before the sync.
#include <gtest/gtest.h>

#include <complex>
#include <random>

#include "robust/robustframe.h"

namespace chorus::robust {
namespace {

struct Air {
    double noise = 0.0;                       // per-component noise of each tone sample
    std::size_t junk = 0;                     // symbols before the sync
    std::size_t fade_from = 0, fade_len = 0;  // symbols from the sync on where every tone is gone
    int dead_tone = -1;                       // a tone without signal throughout
    uint32_t seed = 1;
    bool conjugate = false;  // phasors reported as previous x conj(current)
    // Quarter turns of every phasor: a receiver locked a quarter of the
    // symbol rate (or three quarters) off frequency.
    int quarters = 0;
};

// What the receiver reports for bytes sent with fectype 0 and depth 0
// (stream bit k is symbol k / 30, word k / 15 % 2, tone k % 15): each
// symbol's tone values and the phasors formed from them, and the values of
// the symbol before the first.
struct Received {
    std::vector<SymbolPhasors> phasors;
    std::vector<ToneValues> tones;
    ToneValues before;
};

Received over_the_air(std::span<const uint8_t> bytes, const Air &air) {
    std::mt19937 rng(air.seed);
    std::normal_distribution<double> n(0.0, air.noise);
    const std::size_t symbols = (bytes.size() * 8 + 29) / 30;
    Received out;
    std::array<std::complex<double>, data_tones> tone{}, last{};
    tone.fill({1, 0});
    const std::complex<double> turn = std::pow(std::complex<double>(0, 1), air.quarters);
    auto bit = [&](std::size_t k) { return k / 8 < bytes.size() && (bytes[k / 8] >> (k % 8)) & 1; };
    auto value = [&](double amp, std::size_t t) {
        return amp * tone[t] + std::complex<double>(n(rng), n(rng));
    };
    for (std::size_t t = 0; t < data_tones; ++t) {
        last[t] = value(1, t);
        out.before.v[t] = std::complex<float>(last[t]);
    }
    for (std::size_t s = 0; s < air.junk + symbols; ++s) {
        SymbolPhasors p;
        ToneValues values;
        for (int t = 0; t < data_tones; ++t) {
            const auto ts = static_cast<std::size_t>(t);
            std::complex<double> step{1, 0};
            double amp = 1;
            if (s < air.junk) {
                step = std::polar(1.0, static_cast<double>(rng() % 4) * 1.5707963);
            } else {
                const std::size_t k = (s - air.junk) * 30 + ts;
                const bool b0 = bit(k), b1 = bit(k + 15);
                step = b0 ? (b1 ? std::complex<double>(1, 0) : std::complex<double>(0, -1))
                          : (b1 ? std::complex<double>(0, 1) : std::complex<double>(-1, 0));
                const std::size_t d = s - air.junk;
                if (d >= air.fade_from && d < air.fade_from + air.fade_len) amp = 0;
            }
            if (t == air.dead_tone) amp = 0;
            // The phasor reported is the previous value times the conjugate
            // of this one; a receiver locked off frequency turns it on by
            // quarter turns, and one of the other convention conjugates it.
            const std::complex<double> reported =
                air.conjugate ? std::conj(step * turn) : step * turn;
            tone[ts] *= std::conj(reported);
            const std::complex<double> c = value(amp, ts);
            const std::complex<double> z = last[ts] * std::conj(c);
            last[ts] = c;
            values.v[ts] = std::complex<float>(c);
            p.re[ts] = static_cast<float>(z.real());
            p.im[ts] = static_cast<float>(z.imag());
        }
        out.phasors.push_back(p);
        out.tones.push_back(values);
    }
    return out;
}

std::vector<uint8_t> payload_of(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Every symbol of a reception with its tone values, as the plug-in reports
// them from the lock on, then the end of the reception.
void feed_with_tones(Decoder &d, const Received &rx) {
    d.tones(0, true, rx.before);
    for (std::size_t i = 0; i < rx.phasors.size(); ++i) {
        d.tones(static_cast<uint32_t>(i), false, rx.tones[i]);
        d.symbol(static_cast<uint32_t>(i), rx.phasors[i]);
    }
    d.end();
}

// The symbols from start (where the receiver locked) on, numbered from 0
// there, up to stop_after; with tone values, as the plug-in reports them,
// or the phasors alone.
std::vector<uint8_t> receive(unsigned bitrate, const Received &rx,
                             std::size_t stop_after = SIZE_MAX, std::size_t start = 0,
                             bool tone_values = false) {
    std::vector<uint8_t> got;
    Decoder d(bitrate,
              [&](std::span<const uint8_t> p) { got.insert(got.end(), p.begin(), p.end()); });
    for (std::size_t i = start; i < rx.phasors.size() && i < stop_after; ++i) {
        const auto index = static_cast<uint32_t>(i - start);
        if (tone_values && i == start) d.tones(0, true, i ? rx.tones[i - 1] : rx.before);
        if (tone_values) d.tones(index, false, rx.tones[i]);
        d.symbol(index, rx.phasors[i]);
    }
    d.end();
    return got;
}

TEST(RobustFrame, LayoutCoversThePayloadInEqualBlocks) {
    for (const Rate &r : rates()) {
        for (const std::size_t n : {std::size_t{1}, r.block, r.block + 1, 5 * r.block - 3}) {
            const auto blocks = layout(r, n);
            ASSERT_FALSE(blocks.empty());
            std::size_t offset = 0, symbol = 0;
            for (const Block &b : blocks) {
                EXPECT_EQ(b.payload_offset, offset);
                EXPECT_EQ(b.first_symbol, symbol);
                EXPECT_LE(b.bytes, r.block);
                EXPECT_GE(b.bytes + 1, blocks.front().bytes);
                EXPECT_GE(b.symbols * 30, r.sent_bits(b.bytes));
                EXPECT_LT((b.symbols - 1) * 30, r.sent_bits(b.bytes));
                offset += b.bytes;
                symbol += b.symbols;
            }
            EXPECT_EQ(offset, n) << r.name;
            const std::size_t bytes = encode_transmission(r, payload_of(n, 1)).size();
            EXPECT_EQ(bytes, (transmission_symbols(r, n) * 30 + 7) / 8) << r.name;
        }
    }
}

// Every rate through noise and fades, found behind symbols of junk.
TEST(RobustFrame, DecodesThroughNoiseAndFades) {
    struct Case {
        const char *rate;
        std::size_t bytes;
        Air air;
    };
    const Case cases[] = {
        {"robust", 1500, {0.0, 0, 0, 0, -1, 1}},
        {"robust", 1500, {0.3, 37, 0, 0, -1, 2}},
        {"robust", 900, {0.3, 5, 60, 12, 3, 3}},
        {"robust-strong", 700, {0.4, 80, 40, 20, -1, 4}},
        {"robust-slow", 300, {0.4, 96, 20, 12, 0, 5}},
        {"robust-mid", 500, {0.4, 30, 20, 12, 4, 15}},
        // The conjugate of every phasor: the sense of rotation comes from the sync.
        {"robust", 1500, {0.3, 37, 0, 0, -1, 8, true}},
        // Every phasor turned by a quarter turn, with or without the conjugate.
        {"robust", 1500, {0.3, 37, 0, 0, -1, 10, false, 1}},
        {"robust-slow", 300, {0.3, 20, 0, 0, -1, 11, true, 3}},
        // Either header copy wiped out by a fade, the other one carries.
        {"robust", 200, {0.3, 10, sync_symbols, header_symbols, -1, 6}},
        {"robust",
         200,
         {0.3, 10, symbol_of_data(header_spacing) - header_symbols, header_symbols, -1, 7}},
    };
    for (const Case &c : cases) {
        const Rate &r = *find_rate(c.rate);
        const auto payload = payload_of(c.bytes, c.air.seed);
        const auto symbols = over_the_air(encode_transmission(r, payload), c.air);
        for (const bool tone_values : {false, true})
            EXPECT_EQ(receive(r.bitrate, symbols, SIZE_MAX, 0, tone_values), payload)
                << c.rate << " noise " << c.air.noise << " junk " << c.air.junk << " fade at "
                << c.air.fade_from << (tone_values ? ", tone values" : "");
    }
}

// Below the first pass's threshold: a block the host's check finds at
// fault is decoded again (turbo.h) and comes right, also across the second
// header copy and through a punctured rate; a check that finds every block
// clean gets the first pass's bytes.
TEST(RobustFrame, DecodesAgainTheBlocksItsCheckFindsAtFault) {
    struct Case {
        const char *rate;
        std::size_t bytes;
        double noise;
        uint32_t seed;
    };
    const Case cases[] = {{"robust", 1200, 0.48, 21}, {"robust-mid", 400, 0.52, 22}};
    for (const Case &c : cases) {
        const Rate &r = *find_rate(c.rate);
        const auto payload = payload_of(c.bytes, c.seed);
        const auto rx =
            over_the_air(encode_transmission(r, payload), {c.noise, 3, 0, 0, -1, c.seed});
        for (const bool checked : {false, true}) {
            std::vector<uint8_t> got;
            std::size_t asked = 0;
            Decoder d(r.bitrate, [&](std::span<const uint8_t> p) {
                got.insert(got.end(), p.begin(), p.end());
            });
            d.set_check([&](std::span<const uint8_t> block) {
                ++asked;
                BlockVerdict v;
                for (std::size_t i = 0; i < block.size(); ++i)
                    ++(block[i] == payload[got.size() + i] || !checked ? v.confirmed : v.faulty);
                return v;
            });
            feed_with_tones(d, rx);
            EXPECT_GT(asked, 0u) << c.rate;
            EXPECT_EQ(got == payload, checked) << c.rate << (checked ? ", checked" : "");
        }
    }
}

// The host's check judges a frame only where it ends, so a frame that runs
// on into the next block says nothing about the block it begins in: the
// second pass weighs each block with the next block's first pass behind
// it, and the fault a straddling frame shows in the next block is found
// and mended in the block that holds it.
TEST(RobustFrame, MendsAFrameThatRunsIntoTheNextBlock) {
    const Rate &r = *find_rate("robust-mid");
    struct Case {
        std::size_t frame;  // bytes per frame
        double noise;
        uint32_t seed;
    };
    // Seeds whose faults lie in frames that straddle two blocks.
    const Case cases[] = {{150, 0.48, 37}, {150, 0.48, 38}, {150, 0.48, 39}, {150, 0.5, 42}};
    for (const Case &c : cases) {
        const auto payload = payload_of(4 * r.block, c.seed);
        const auto rx =
            over_the_air(encode_transmission(r, payload), {c.noise, 3, 0, 0, -1, c.seed});
        std::vector<uint8_t> got;
        Decoder d(r.bitrate,
                  [&](std::span<const uint8_t> p) { got.insert(got.end(), p.begin(), p.end()); });
        d.set_check([&](std::span<const uint8_t> bytes) {
            const std::size_t start = got.size();
            BlockVerdict v;
            for (std::size_t from = start - start % c.frame; from < start + bytes.size();
                 from += c.frame) {
                const std::size_t to = std::min(from + c.frame, payload.size());
                if (to > start + bytes.size()) break;  // ends past the bytes: not judged
                bool good = true;
                for (std::size_t i = from; i < to; ++i)
                    good &= (i < start ? got[i] : bytes[i - start]) == payload[i];
                (good ? v.confirmed : v.faulty) += to - std::max(from, start);
            }
            return v;
        });
        feed_with_tones(d, rx);
        EXPECT_EQ(got, payload) << "noise " << c.noise << " seed " << c.seed;
    }
}

// A lock that comes after the sync (under fading the preamble lock can be
// late): the header copies that arrived place the transmission, and the
// data symbols missed count as unknown.
TEST(RobustFrame, DecodesAfterALateLock) {
    const Rate &r = *find_rate("robust-strong");
    const auto payload = payload_of(300, 12);
    for (const bool conjugate : {false, true}) {
        const auto symbols =
            over_the_air(encode_transmission(r, payload), {0.3, 0, 0, 0, -1, 12, conjugate});
        // Into the sync; past the first header copy; into the data up to
        // the second copy, the last lateness that can be told.
        for (const std::size_t late : {std::size_t{2}, sync_symbols + header_symbols + 3,
                                       symbol_of_data(header_spacing) - header_symbols})
            for (const bool tone_values : {false, true})
                EXPECT_EQ(receive(r.bitrate, symbols, SIZE_MAX, late, tone_values), payload)
                    << "late by " << late << (conjugate ? ", conjugated" : "")
                    << (tone_values ? ", tone values" : "");
        EXPECT_TRUE(receive(r.bitrate, symbols, SIZE_MAX,
                            symbol_of_data(header_spacing) - header_symbols + 1)
                        .empty());
    }
    // Late into the sync, and the data symbols faded where a second header
    // copy would lie if the second copy that arrived were the first: the
    // header then decodes a header spacing too late as well, and the sync
    // word and first copy that did arrive must place it.
    const std::size_t second = symbol_of_data(header_spacing) - header_symbols;
    const std::size_t false_second = 2 * second - sync_symbols;
    for (const std::size_t late : {std::size_t{1}, std::size_t{2}}) {
        const auto symbols = over_the_air(encode_transmission(r, payload),
                                          {0.3, 0, false_second, header_symbols, -1, 14, true});
        for (const bool tone_values : {false, true})
            EXPECT_EQ(receive(r.bitrate, symbols, SIZE_MAX, late, tone_values), payload)
                << "late by " << late << (tone_values ? ", tone values" : "");
    }
}

// A short transmission is decoded by its last symbol, without waiting for
// the end of the reception: the receiver then gives up its carrier hold in
// time for a transmission that follows at once.
TEST(RobustFrame, DecodesAShortTransmissionByItsLastSymbol) {
    const Rate &r = *find_rate("robust");
    const auto payload = payload_of(31, 13);
    const auto symbols =
        over_the_air(encode_transmission(r, payload), {0.3, 7, 0, 0, -1, 13, true});
    std::vector<uint8_t> got;
    Decoder d(r.bitrate,
              [&](std::span<const uint8_t> p) { got.insert(got.end(), p.begin(), p.end()); });
    for (std::size_t i = 0; i < symbols.phasors.size(); ++i)
        d.symbol(static_cast<uint32_t>(i), symbols.phasors[i]);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(got, payload);
}

// A reception cut short keeps the blocks that arrived whole; a receiver
// at another plug-in bit rate takes nothing from the transmission.
TEST(RobustFrame, KeepsWholeBlocksOfACutReception) {
    const Rate &r = *find_rate("robust");
    const auto payload = payload_of(3 * r.block, 9);
    const auto symbols = over_the_air(encode_transmission(r, payload), {0.3, 20, 0, 0, -1, 9});
    const auto blocks = layout(r, payload.size());
    const std::size_t cut = 20 + symbol_of_data(blocks[1].first_symbol + blocks[1].symbols / 3);
    const auto got = receive(r.bitrate, symbols, cut);
    ASSERT_EQ(got.size(), blocks[0].bytes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin()));
    EXPECT_TRUE(receive(1000, symbols).empty());
}

// Noise, silence and a transmission too short for its header give
// nothing and do not fail.
TEST(RobustFrame, IgnoresWhatIsNoTransmission) {
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 1.0f);
    Received noise, silence;
    noise.phasors.resize(400);
    noise.tones.resize(400);
    silence.phasors.resize(400);
    silence.tones.resize(400);
    for (std::size_t s = 0; s < 400; ++s)
        for (std::size_t t = 0; t < data_tones; ++t) {
            noise.tones[s].v[t] = {n(rng), n(rng)};
            const auto z = (s ? noise.tones[s - 1].v[t] : 1.0f) * std::conj(noise.tones[s].v[t]);
            noise.phasors[s].re[t] = z.real();
            noise.phasors[s].im[t] = z.imag();
        }
    for (const bool tone_values : {false, true}) {
        EXPECT_TRUE(receive(2500, noise, SIZE_MAX, 0, tone_values).empty());
        EXPECT_TRUE(receive(2500, silence, SIZE_MAX, 0, tone_values).empty());
    }
    const auto symbols =
        over_the_air(encode_transmission(*find_rate("robust"), payload_of(50, 2)), {});
    EXPECT_TRUE(receive(2500, symbols, sync_symbols + header_symbols - 1).empty());
}

// A search abandoned (the reception is another setting's) takes no more
// symbols and finds nothing; one that found its header decodes on.
TEST(RobustFrame, AbandonedSearchEndsOnlyBeforeTheSync) {
    const Rate &r = *find_rate("robust");
    const auto payload = payload_of(2 * r.block, 5);
    const auto rx = over_the_air(encode_transmission(r, payload), {0.3, 20, 0, 0, -1, 5});
    for (const bool synced_first : {false, true}) {
        std::vector<uint8_t> got;
        Decoder d(r.bitrate,
                  [&](std::span<const uint8_t> p) { got.insert(got.end(), p.begin(), p.end()); });
        std::size_t i = 0;
        if (synced_first)
            for (; i < rx.phasors.size() && !d.synced(); ++i)
                d.symbol(static_cast<uint32_t>(i), rx.phasors[i]);
        ASSERT_EQ(d.synced(), synced_first);
        d.abandon_search();
        EXPECT_EQ(d.done(), !synced_first);
        for (; i < rx.phasors.size(); ++i) d.symbol(static_cast<uint32_t>(i), rx.phasors[i]);
        d.end();
        EXPECT_EQ(d.synced(), synced_first);
        EXPECT_EQ(got, synced_first ? payload : std::vector<uint8_t>{});
    }
}

TEST(RobustFrame, RefusesAnOversizedPayload) {
    const std::vector<uint8_t> big(max_payload + 1);
    EXPECT_THROW(encode_transmission(rates().front(), big), std::invalid_argument);
}

}  // namespace
}  // namespace chorus::robust
