// Data port framing both ways: the layout a host reads, the pieces it can
// take, and reassembly of what a host sends from reads split anywhere,
// including frames that are over the limit.
#include "hostif/dataframe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace chorus::hostif;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The pattern runs 3, 10, 17 and so on, modulo 256. As 7 is odd, no value returns before 256 bytes
// have passed, so a lost, doubled or swapped byte shows up when payloads are compared.
Bytes counting_bytes(std::size_t count) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// A frame as a host sends it: length, then data.
Bytes host_frame(const Bytes &payload) {
    // High byte first: 600 bytes give 0x02 0x58. The length counts the data alone, unlike the
    // other direction, where it includes the tag. Two bytes can state at most 65535, so a longer
    // payload must not be passed in.
    Bytes wire{static_cast<std::uint8_t>(payload.size() >> 8),
               static_cast<std::uint8_t>(payload.size() & 0xFF)};
    wire.insert(wire.end(), payload.begin(), payload.end());
    return wire;
}

struct HostFrame {
    std::string tag;
    Bytes payload;
};

// Reads frames the way the host does: length (counting tag and data),
// three tag letters, data.
std::vector<HostFrame> read_as_host(const Bytes &wire) {
    // Each bound is checked twice, once to record the failure and once to leave the loop, since
    // EXPECT carries on and the reads below would run past the end of the data.
    std::vector<HostFrame> frames;
    std::size_t at = 0;
    while (at < wire.size()) {
        // Five bytes are the least a frame can have: two of length and three of tag.
        EXPECT_GE(wire.size() - at, 5u);
        if (wire.size() - at < 5) break;
        const std::size_t length = static_cast<std::size_t>(wire[at] << 8 | wire[at + 1]);
        EXPECT_GE(length, tag_bytes);
        EXPECT_LE(at + 2 + length, wire.size());
        if (length < tag_bytes || at + 2 + length > wire.size()) break;
        frames.push_back(HostFrame{std::string(wire.begin() + static_cast<long>(at) + 2,
                                               wire.begin() + static_cast<long>(at) + 5),
                                   Bytes(wire.begin() + static_cast<long>(at) + 5,
                                         wire.begin() + static_cast<long>(at + 2 + length))});
        // The length does not count its own two bytes, hence the 2. A frame with length 6 holds
        // three data bytes and takes up eight in all.
        at += 2 + length;
    }
    return frames;
}

// What the reader reported: complete payloads in order, and the declared length of each frame that
// was over the limit.
struct Collected {
    std::vector<Bytes> payloads;
    std::vector<std::size_t> oversized;
};

// The handlers refer to the caller's object, which must outlive them. Handlers made anew for each
// feed therefore add to the same result. The payload is copied because a span does not own its
// bytes.
HostDataReader::Handlers collect_into(Collected &out) {
    return {
        [&out](std::span<const std::uint8_t> p) { out.payloads.emplace_back(p.begin(), p.end()); },
        [&out](std::size_t declared) { out.oversized.push_back(declared); }};
}

}  // namespace

TEST(EncodeToHost, LengthIsBigEndianAndCountsTheTag) {
    const Bytes wire = encode_to_host(DataTag::arq, bytes_of("FQ\r"));
    EXPECT_EQ(wire, (Bytes{0x00, 0x06, 'A', 'R', 'Q', 'F', 'Q', '\r'}));
    EXPECT_EQ(read_as_host(encode_to_host(DataTag::idf, bytes_of(" N0AAA:[JO59jw] ")))[0].tag,
              "IDF");
    // No data gives no bytes at all, not a frame holding only a tag.
    EXPECT_TRUE(encode_to_host(DataTag::arq, {}).empty());
}

TEST(EncodeToHost, LongDataGoesInPiecesTheHostCanRead) {
    // Three full pieces and one of 5 bytes. The 31 pieces expected below for a size of 100 hold
    // only while this payload is 3001 to 3100 bytes long, so that number depends on
    // max_payload_to_host.
    const Bytes payload = counting_bytes(3 * max_payload_to_host + 5);
    const std::vector<HostFrame> frames = read_as_host(encode_to_host(DataTag::arq, payload));
    ASSERT_EQ(frames.size(), 4u);
    Bytes joined;
    for (const HostFrame &frame : frames) {
        EXPECT_EQ(frame.tag, "ARQ");
        EXPECT_LE(frame.payload.size(), max_payload_to_host);
        joined.insert(joined.end(), frame.payload.begin(), frame.payload.end());
    }
    EXPECT_EQ(joined, payload);
    // A smaller piece size is honoured, a nonsense one is clamped.
    EXPECT_EQ(read_as_host(encode_to_host(DataTag::arq, payload, 100)).size(), 31u);
    // A size of 0 is raised to 1, giving one frame per byte; taken literally, it would never get
    // through the data.
    EXPECT_EQ(read_as_host(encode_to_host(DataTag::arq, payload, 0)).size(), payload.size());
    EXPECT_EQ(read_as_host(encode_to_host(DataTag::arq, payload, 1 << 20)).size(), 4u);
}

TEST(HostDataReader, ReassemblesFramesSplitAtEveryByte) {
    // The empty payload must be reported like the others, and 600 needs both length bytes.
    const std::vector<Bytes> sent{bytes_of(";FW: N0AAA\r"), Bytes{}, counting_bytes(600),
                                  bytes_of("F>\r")};
    Bytes wire;
    for (const Bytes &p : sent) {
        const Bytes frame = host_frame(p);
        wire.insert(wire.end(), frame.begin(), frame.end());
    }
    // The wire is 622 bytes long. The splits fall inside length fields as well as data, and the
    // first and last of them make one of the two reads empty.
    for (std::size_t split = 0; split <= wire.size(); ++split) {
        HostDataReader reader;
        Collected got;
        const std::span<const std::uint8_t> all(wire);
        reader.feed(all.first(split), collect_into(got));
        reader.feed(all.subspan(split), collect_into(got));
        EXPECT_EQ(got.payloads, sent) << "split at " << split;
        EXPECT_TRUE(got.oversized.empty());
    }
}

TEST(HostDataReader, OneByteAtATimeUpToTheLengthFieldsLimit) {
    const Bytes payload = counting_bytes(max_payload_from_host);
    const Bytes wire = host_frame(payload);
    HostDataReader reader;
    Collected got;
    // The span covers only the loop variable, so the reader has to keep partial lengths and data
    // itself between calls.
    for (const std::uint8_t byte : wire) reader.feed(std::span(&byte, 1), collect_into(got));
    ASSERT_EQ(got.payloads.size(), 1u);
    EXPECT_EQ(got.payloads[0], payload);
}

TEST(HostDataReader, OversizedFrameIsSkippedAndTheStreamStaysInStep) {
    const Bytes big = counting_bytes(5000);
    const Bytes after = bytes_of("FF\r");
    Bytes wire = host_frame(big);
    const Bytes next = host_frame(after);
    wire.insert(wire.end(), next.begin(), next.end());

    HostDataReader reader(4096);
    Collected got;
    const std::span<const std::uint8_t> all(wire);
    // The 5007 bytes arrive in 16 reads. The last one has 12 bytes: the final 7 of the oversized
    // frame and then the whole next frame, so skipping must stop in the middle of a read.
    for (std::size_t at = 0; at < wire.size(); at += 333) {
        reader.feed(all.subspan(at, std::min<std::size_t>(333, wire.size() - at)),
                    collect_into(got));
    }
    // One report with the declared length, although the skipping spans many reads.
    EXPECT_EQ(got.oversized, std::vector<std::size_t>{5000});
    EXPECT_EQ(got.payloads, std::vector<Bytes>{after});
}

TEST(HostDataReader, GarbageNeverBreaksIt) {
    // Random bytes read as frames: none over the limit comes out, and
    // both kinds of frame are met on the way.
    constexpr std::size_t limit = 30000;
    HostDataReader reader(limit);
    Collected got;
    std::uint32_t state = 12345;
    Bytes garbage(200000);
    for (std::uint8_t &b : garbage) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<std::uint8_t>(state >> 24);
    }
    reader.feed(garbage, collect_into(got));
    for (const Bytes &p : got.payloads) EXPECT_LE(p.size(), limit);
    // Random lengths average about 32768, so the garbage holds only a handful of frames. Another
    // seed, size or limit may leave one of the two kinds out.
    EXPECT_FALSE(got.payloads.empty());
    EXPECT_FALSE(got.oversized.empty());
}
