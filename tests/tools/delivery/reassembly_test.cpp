// Anyone can transmit: forged blocks, names and geometries must not alter,
// rename or merge a file, and what is kept stays bounded by what arrived.
#include <gtest/gtest.h>

#include "support/randombytes.h"

#include <random>

#include <zlib.h>

#include "delivery/fileframes.h"
#include "delivery/reassembly.h"

namespace {

namespace ff = chorus::fileframes;
namespace ra = chorus::reassembly;
using Bytes = std::vector<uint8_t>;

uint32_t crc32_of(const Bytes &b) {
    return static_cast<uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// The content with the bytes at change altered and four bytes at fix chosen
// so that its CRC-32 stays the same: CRC-32 is linear, so the 32 bits at fix
// are the solution of 32 equations over GF(2).
Bytes forge_same_crc32(Bytes content, std::size_t change, std::size_t fix) {
    const uint32_t want = crc32_of(content);
    for (std::size_t i = 0; i < 8; ++i) content[change + i] ^= 0x5A;
    for (int i = 0; i < 4; ++i) content[fix + static_cast<std::size_t>(i)] = 0;
    const uint32_t base = crc32_of(content);
    std::vector<uint32_t> effect(32);  // what flipping bit i of the fix does to the CRC
    for (int i = 0; i < 32; ++i) {
        content[fix + static_cast<std::size_t>(i / 8)] ^= static_cast<uint8_t>(1u << (i % 8));
        effect[static_cast<std::size_t>(i)] = crc32_of(content) ^ base;
        content[fix + static_cast<std::size_t>(i / 8)] ^= static_cast<uint8_t>(1u << (i % 8));
    }
    // Gaussian elimination: columns are the fix bits, the target base ^ want.
    std::vector<uint64_t> rows(32);  // bit 32 holds the right-hand side
    for (int r = 0; r < 32; ++r) {
        uint64_t row = 0;
        for (int c = 0; c < 32; ++c)
            if (effect[static_cast<std::size_t>(c)] >> r & 1) row |= uint64_t{1} << c;
        if (((base ^ want) >> r) & 1) row |= uint64_t{1} << 32;
        rows[static_cast<std::size_t>(r)] = row;
    }
    for (int c = 0, r = 0; c < 32; ++c) {
        int p = r;
        while (p < 32 && !(rows[static_cast<std::size_t>(p)] >> c & 1)) ++p;
        if (p == 32) continue;
        std::swap(rows[static_cast<std::size_t>(p)], rows[static_cast<std::size_t>(r)]);
        for (int o = 0; o < 32; ++o)
            if (o != r && (rows[static_cast<std::size_t>(o)] >> c & 1))
                rows[static_cast<std::size_t>(o)] ^= rows[static_cast<std::size_t>(r)];
        ++r;
    }
    for (int r = 0; r < 32; ++r) {
        const uint64_t row = rows[static_cast<std::size_t>(r)];
        if (!(row >> 32 & 1)) continue;
        const int c = __builtin_ctzll(row);
        content[fix + static_cast<std::size_t>(c / 8)] ^= static_cast<uint8_t>(1u << (c % 8));
    }
    return content;
}

std::optional<ra::Delivered> feed(ra::Reassembly &a, const std::vector<Bytes> &frames) {
    std::optional<ra::Delivered> got;
    for (const auto &f : frames) {
        const auto r = a.add(f);
        if (!got && r.reception && r.reception->enough()) got = r.reception->complete();
    }
    return got;
}

TEST(Forgery, ABlockArrivingFirstDoesNotAlterTheFile) {
    const Bytes content = random_bytes(3000, 11);
    const Bytes forged = forge_same_crc32(content, 5 * 128 + 10, 5 * 128 + 100);
    ASSERT_NE(forged, content);
    ASSERT_EQ(crc32_of(forged), crc32_of(content));  // a CRC-32 id would have matched

    // With repair frames to spare and without any: either the forged block is
    // left out, or both versions are tried until one proves the file.
    for (unsigned repair : {0u, 30u}) {
        const auto real = ff::make_frames(content, "report.txt", 128, repair);
        const auto fake = ff::make_frames(forged, "report.txt", 128, repair);
        // The forger sends block 5 with the real file's id first.
        const Bytes forged_block = ff::block_frame(real.id(), real.manifest.geo, 0, 5,
                                                   std::span(forged).subspan(5 * 128, 128));
        ASSERT_NE(fake.data_frames[5], real.data_frames[5]);
        std::vector<Bytes> heard{forged_block, real.manifest_frame};
        for (const auto &f : real.frames()) heard.push_back(f);
        ra::Reassembly a;
        const auto got = feed(a, heard);
        ASSERT_TRUE(got) << "repair " << repair;
        EXPECT_EQ(got->content, content) << "repair " << repair;
        EXPECT_EQ(a.receptions().begin()->second.conflicts(), 1u);
    }
}

TEST(Forgery, ANameFrameDoesNotRenameTheFile) {
    const Bytes content = random_bytes(1000, 12);
    const auto real = ff::make_frames(content, "report.txt", 128);
    // The forger copies the hash and geometry and names it otherwise, or
    // claims a hash of his own with the same id.
    ff::Manifest renamed = real.manifest;
    renamed.name = "evil.sh";
    ff::Manifest other_hash = real.manifest;
    other_hash.name = "evil.sh";
    other_hash.hash[31] ^= 1;
    ra::Reassembly a;
    std::vector<Bytes> heard{ff::manifest_frame(renamed), ff::manifest_frame(other_hash),
                             real.manifest_frame};
    for (const auto &f : real.data_frames) heard.push_back(f);
    const auto got = feed(a, heard);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->manifest.name, "report.txt");
    EXPECT_EQ(got->content, content);
    // Without the real manifest nothing is proved.
    ra::Reassembly b;
    std::vector<Bytes> fake_only{ff::manifest_frame(renamed)};
    for (const auto &f : real.data_frames) fake_only.push_back(f);
    EXPECT_FALSE(feed(b, fake_only));
}

TEST(Forgery, AnotherGeometryUnderTheSameIdStaysApart) {
    const Bytes content = random_bytes(1000, 13);
    const auto real = ff::make_frames(content, "a", 128, 30);
    // A repair frame claiming a file of 64 MiB under the real file's id, its
    // size agreeing with that claim.
    ff::Geometry claimed = real.manifest.geo;
    claimed.length = (64u << 20) - 1024;
    claimed.block = 1024;
    claimed.groups = 517;
    ASSERT_TRUE(claimed.valid());
    const Bytes hostile = ff::block_frame(real.id(), claimed, 516, 200, Bytes(1024, 0xEE));
    ra::Reassembly a;
    std::vector<Bytes> heard{hostile, real.manifest_frame};
    for (const auto &f : real.frames()) heard.push_back(f);
    const auto got = feed(a, heard);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content, content);
    EXPECT_EQ(a.receptions().size(), 2u);
    // What the claim holds is what arrived, and no partial file grows from it.
    const auto &fake = a.receptions().at({real.id(), claimed});
    EXPECT_EQ(fake.bytes_held(), 1024u);
    EXPECT_TRUE(fake.prefix().empty());
}

TEST(Forgery, TwoEmptyFilesStayTwoFiles) {
    const auto a_file = ff::make_frames({}, "a.txt");
    const auto b_file = ff::make_frames({}, "b.txt");
    EXPECT_NE(a_file.id(), b_file.id());
    ra::Reassembly a;
    feed(a, {a_file.manifest_frame, a_file.data_frames[0], b_file.manifest_frame,
             b_file.data_frames[0]});
    ASSERT_EQ(a.receptions().size(), 2u);
    for (const auto &[key, r] : a.receptions()) {
        const auto got = r.complete();
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->content.empty());
        EXPECT_EQ(got->manifest.name, key.first == a_file.id() ? "a.txt" : "b.txt");
    }
}

// Forged blocks that arrive first, several in one group and in several
// groups, without repair rows to spare: the right version of each is
// found.
TEST(Forgery, ForgedBlocksInSeveralGroupsAreEachLeftOut) {
    const Bytes content = random_bytes(300 * 128, 15);  // 300 blocks, 3 groups
    const auto real = ff::make_frames(content, "many.bin", 128, 0);
    ASSERT_EQ(real.manifest.geo.groups, 3u);
    std::vector<Bytes> heard{real.manifest_frame};
    for (uint32_t g = 0; g < 3; ++g)
        heard.push_back(ff::block_frame(real.id(), real.manifest.geo, g, 7, Bytes(128, 0xEE)));
    for (uint32_t row : {8u, 9u})  // three in the first group
        heard.push_back(ff::block_frame(real.id(), real.manifest.geo, 0, row, Bytes(128, 0xDD)));
    for (const auto &f : real.frames()) heard.push_back(f);
    ra::Reassembly a;
    const auto got = feed(a, heard);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content, content);
}

// A forger who puts a conflicting frame in every group of a file whose
// manifest never matches gets a bounded search per frame: each group is
// decoded again only when a frame of it arrives, and the combinations tried
// stop at a budget, said so.
TEST(Forgery, ConflictsInEveryGroupCostABoundedSearchPerFrame) {
    std::mt19937 rng(16);
    const auto random_block = [&rng](std::size_t n) {
        Bytes b(n);
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    const ff::Geometry geo{.length = 40 * 10 * 16, .block = 16, .groups = 40};
    ff::Manifest never;
    never.geo = geo;
    never.name = "never.bin";
    never.hash = ff::file_hash(random_block(10), "other");
    ra::FileAssembly r(never.id(), geo);
    r.add_manifest(never);
    for (uint32_t g = 0; g < geo.groups; ++g) {
        const uint32_t k = geo.group_size(g);
        for (uint32_t row = 0; row < k + 2; ++row) r.add_block(g, row, random_block(16));
        r.add_block(g, 0, random_block(16));  // the conflict
    }
    ASSERT_TRUE(r.enough());
    EXPECT_FALSE(r.complete());
    EXPECT_TRUE(r.search_cut()) << "2^40 combinations and more cannot all be tried";
    const uint64_t first = r.group_decodes();
    EXPECT_LE(first, uint64_t{geo.groups} * ra::max_group_choices);
    // Another frame: only its group is decoded again.
    r.add_block(3, 13, random_block(16));
    EXPECT_FALSE(r.complete());
    EXPECT_LE(r.group_decodes() - first, uint64_t{ra::max_group_choices});
    // Asked again with nothing new: no decode.
    const uint64_t before = r.group_decodes();
    EXPECT_FALSE(r.complete());
    EXPECT_EQ(r.group_decodes(), before);
}

// Every frame with an id of its own starts a reception: their number and
// bytes are bounded, the unnamed and the longest idle going first.
TEST(Forgery, ReceptionsAreBoundedAndTheUnnamedGoFirst) {
    const auto named = ff::make_frames(random_bytes(1000, 17), "wanted.bin", 128, 0);
    ra::Reassembly a;
    a.add(named.manifest_frame);
    a.add(named.data_frames[0]);
    std::vector<ra::Dropped> dropped;
    for (uint64_t id = 1; id <= ra::max_receptions + 8; ++id) {
        auto r = a.add(ff::block_frame(id, {.length = 1, .block = 1, .groups = 1}, 0, 0,
                                       Bytes{static_cast<uint8_t>(id)}));
        ASSERT_TRUE(r.reception);
        EXPECT_EQ(r.reception->id(), id) << "the reception added to stays";
        dropped.insert(dropped.end(), r.dropped.begin(), r.dropped.end());
    }
    EXPECT_EQ(a.receptions().size(), ra::max_receptions);
    ASSERT_EQ(dropped.size(), 9u);
    EXPECT_EQ(dropped.front().id, 1u) << "the longest idle of those without a name";
    EXPECT_TRUE(a.receptions().contains({named.id(), named.manifest.geo}));
    EXPECT_NE(ra::dropped_line(dropped.front()).find("file 0000000000000001, 1 frames"),
              std::string::npos);

    // Over the bytes, whatever their number.
    ra::Reassembly small({.receptions = 100, .bytes = 3000});
    for (const auto &f : named.data_frames) small.add(f);
    const auto other = ff::make_frames(random_bytes(2500, 18), "other.bin", 128, 0);
    std::size_t gone = 0;
    for (const auto &f : other.data_frames) gone += small.add(f).dropped.size();
    EXPECT_EQ(gone, 1u);
    ASSERT_EQ(small.receptions().size(), 1u);
    EXPECT_EQ(small.receptions().begin()->first.first, other.id());
}

TEST(Forgery, AlternativesAreBoundedAndPartialsAreWhatArrived) {
    const Bytes content = random_bytes(2000, 14);
    const auto real = ff::make_frames(content, "x", 128, 0);
    ra::Reassembly a;
    for (int i = 0; i < 20; ++i)
        a.add(ff::block_frame(real.id(), real.manifest.geo, 0, 3,
                              Bytes(128, static_cast<uint8_t>(i))));
    const auto &r = a.receptions().begin()->second;
    EXPECT_EQ(r.frames().at({0, 3}).size(), ra::max_versions);
    EXPECT_EQ(r.bytes_held(), 128u * ra::max_versions);

    // A name frame alone claiming 64 MiB holds nothing to write.
    ff::Manifest huge;
    huge.geo = {(64u << 20) - 1024, 1024, 517};
    huge.name = "big";
    ra::Reassembly b;
    b.add(ff::manifest_frame(huge));
    EXPECT_TRUE(b.receptions().begin()->second.prefix().empty());
    // Blocks 0, 1 and 3 arrived: the partial file ends where block 2 is missing.
    ra::Reassembly c;
    for (uint32_t n : {0u, 1u, 3u}) c.add(real.data_frames[n]);
    const auto prefix = c.receptions().begin()->second.prefix();
    EXPECT_EQ(prefix, Bytes(content.begin(), content.begin() + 256));
}

}  // namespace
