#include "coding/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "iface/instances.h"

namespace {

// A byte source that hands out a fixed list and then reports no data.
struct source {
    std::vector<uint8_t> bytes;
    size_t next = 0;
    int calls = 0;
};

int readfrom(void *user, unsigned char *buf, int len) {
    auto &src = *static_cast<source *>(user);
    EXPECT_EQ(len, 1);
    ++src.calls;
    if (src.next == src.bytes.size()) return 0;
    buf[0] = src.bytes[src.next++];
    return 1;
}

int collect(void *user, const unsigned char *buf, int count) {
    EXPECT_EQ(count, 1);
    static_cast<std::vector<uint8_t> *>(user)->push_back(buf[0]);
    return 0;
}

std::unique_ptr<modstate> transmitter(uint32_t wordbits, source *src) {
    auto m = std::make_unique<modstate>();  // zero-filled, as config leaves it
    m->txcore.owner = m.get();
    m->txcore.code.wordbits = wordbits;
    m->txread = src ? readfrom : nullptr;
    m->user = src;
    return m;
}

std::unique_ptr<demodstate> receiver(uint32_t wordbits, std::vector<uint8_t> *sink) {
    auto d = std::make_unique<demodstate>();
    d->rxcore.owner = d.get();
    d->rxcore.code.wordbits = wordbits;
    d->rxwrite = sink ? collect : nullptr;
    d->user = sink;
    return d;
}

const std::vector<uint8_t> message = {0x01, 0x7e, 0x55, 0xaa, 0x12};

TEST(Bytes, GetbitsSplitsBytesLsbFirstAcrossWords) {
    source src{message};
    auto m = transmitter(7, &src);
    for (const uint32_t expected : {0x01u, 0x7cu, 0x55u, 0x52u, 0x2au}) {
        EXPECT_EQ(getbits(m->txcore), expected);
        EXPECT_EQ(m->txcore.nodata, 0);
    }
    EXPECT_EQ(getbits(m->txcore), 0x02u);  // five bits left, the rest stays 0
    EXPECT_EQ(m->txcore.nodata, 1);
    EXPECT_EQ(src.calls, 6);

    // A later word asks the host again and starts on a fresh byte.
    src.bytes.push_back(0xff);
    EXPECT_EQ(getbits(m->txcore), 0x7fu);
    EXPECT_EQ(m->txcore.nodata, 0);
    EXPECT_EQ(src.calls, 7);
}

TEST(Bytes, GetbitsWithoutByteSourceReportsNoData) {
    auto m = transmitter(5, nullptr);
    EXPECT_EQ(getbits(m->txcore), 0u);
    EXPECT_EQ(m->txcore.nodata, 1);
}

// Bits of `bytes`, LSB first, after `lead` zeros and followed by `trail` zeros.
std::vector<int> bitstream(const std::vector<uint8_t> &bytes, int lead, int trail) {
    std::vector<int> bits(static_cast<size_t>(lead), 0);
    for (const uint8_t b : bytes)
        for (int i = 0; i < 8; ++i) bits.push_back((b >> i) & 1);
    bits.insert(bits.end(), static_cast<size_t>(trail), 0);
    return bits;
}

std::vector<uint8_t> receive(const std::vector<int> &bits, uint32_t wordbits) {
    std::vector<uint8_t> got;
    auto d = receiver(wordbits, &got);
    for (size_t i = 0; i < bits.size(); i += wordbits) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < wordbits && i + b < bits.size(); ++b)
            word |= static_cast<uint32_t>(bits[i + b]) << b;
        putbits(d->rxcore, word);
    }
    return got;
}

// The first 1 bit ever received is the marker, so later bytes come out one
// bit shifted against the sender's; how bits are cut into words and how many
// zeros come first makes no difference.
TEST(Bytes, PutbitsFramesOnFirstOneBit) {
    const std::vector<uint8_t> expected = {0x00, 0xbf, 0x2a, 0x55, 0x09, 0x00, 0x00, 0x00};
    for (const uint32_t wordbits : {5u, 7u, 11u, 15u}) {
        for (const int lead : {0, 3, 20}) {
            // 39 bits follow the marker; byte k is handed over with bit 8k + 1.
            const std::vector<int> bits = bitstream(message, lead, 26);
            const size_t padded = (bits.size() + wordbits - 1) / wordbits * wordbits;
            const size_t count = (padded - static_cast<size_t>(lead) - 2) / 8;
            std::vector<uint8_t> want(count, 0);
            std::copy_n(expected.begin(), std::min(count, expected.size()), want.begin());
            EXPECT_EQ(receive(bits, wordbits), want) << wordbits << " " << lead;
        }
    }
}

// A byte is handed over on the bit after its eighth, and that bit is the
// first of the next byte.
TEST(Bytes, PutbitsHandsOverOnTheNinthBit) {
    std::vector<uint8_t> got;
    auto d = receiver(1, &got);
    putbits(d->rxcore, 1);  // marker
    const uint8_t byte = 0xa5;
    for (int i = 0; i < 8; ++i) putbits(d->rxcore, (byte >> i) & 1u);
    EXPECT_TRUE(got.empty());
    putbits(d->rxcore, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], 0xa5);
    for (int i = 0; i < 7; ++i) putbits(d->rxcore, 0);
    EXPECT_EQ(got.size(), 1u);
    putbits(d->rxcore, 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], 0x01);
}

TEST(Bytes, PutbitsWithoutByteSinkKeepsFraming) {
    auto d = receiver(15, nullptr);
    putbits(d->rxcore, 0x7fff);  // marker, then 0xff handed to nobody
    std::vector<uint8_t> got;
    d->rxwrite = collect;
    d->user = &got;
    putbits(d->rxcore, 0);
    putbits(d->rxcore, 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x3f, 0x00, 0x00, 0x00}));
}

}  // namespace
