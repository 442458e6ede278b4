// A receive session with a trust file: the verdict on each file, and a
// signature that arrives after the last frame a file needed still counts.
#include <gtest/gtest.h>

#include <cstdio>

#include "session/session.h"
#include "support/randombytes.h"
#include "support/testmodem.h"

namespace chorus {
namespace {

namespace sg = signing;
using Bytes = std::vector<uint8_t>;

// Both vectors grow together in the delivery callback, so the same index in each means the same
// file. An empty optional records that the session had no verdict to give.
struct Received {
    std::vector<std::optional<sg::Verdict>> verdicts;
    std::vector<Bytes> contents;
};

Received receive(const std::vector<int16_t> &audio, unsigned rate,
                 std::optional<sg::TrustFile> trust) {
    ReceiveOptions options;
    options.verbosity = 0;
    options.trust = std::move(trust);
    std::FILE *quiet = std::fopen("/dev/null", "w");
    ReceiveSession session(test::plugin(), ModemParams{}, rate, options, quiet);
    Received got;
    // The verdict is looked up at the moment of delivery, by the manifest's hash, so the test sees
    // what the session knew when it handed the file over, not what it learned later. The lambda
    // holds session and got by reference; both outlive the feed and finish calls below.
    session.set_delivery({[&](const reassembly::FileAssembly &, const reassembly::Delivered &d) {
                              got.verdicts.push_back(session.verdict(d.manifest.hash));
                              got.contents.push_back(d.content);
                              return true;
                          },
                          nullptr});
    session.feed(audio);
    // Deliveries may still come out of finish, so got is complete only after it.
    session.finish();
    std::fclose(quiet);
    return got;
}

TEST(ReceiveSession, JudgesEachFileAndWaitsForASignatureInTheSameReception) {
    const auto alice = sg::StationKey::generate("N0CALL");
    const auto trust =
        sg::TrustFile::parse("N0CALL " + sg::public_key_text(alice.public_key()), "peers");
    const Bytes content = random_bytes(300, 3);
    const auto file = fileframes::make_frames(content, "late.txt", 128, 0);
    const Bytes signature = sg::signature_frame(file.manifest.hash, alice);
    // The file is whole before its signature comes, at the end of the
    // transmission.
    std::vector<Bytes> signed_last{file.manifest_frame};
    for (const auto &f : file.frames()) signed_last.push_back(f);
    // The copy is taken before the signature is appended, so the signed and unsigned cases differ
    // in that one last frame.
    std::vector<Bytes> unsigned_frames = signed_last;
    signed_last.push_back(signature);
    const ModemParams tx;
    // Built only to ask for its sample rate, which the receiving session must share with the
    // audio.
    const unsigned rate = Transmitter(test::plugin(), tx).rate();

    struct Case {
        const char *what;
        std::vector<Bytes> frames;
        bool trust;
        std::optional<sg::Trust> verdict;
    };
    // The third case sends the signature too, but without a trust file even a signed file must
    // come out with no verdict at all.
    for (const Case &c : {Case{"signed last", signed_last, true, sg::Trust::trusted},
                          Case{"unsigned", unsigned_frames, true, sg::Trust::unsigned_},
                          Case{"no trust file", signed_last, false, std::nullopt}}) {
        const auto got = receive(test::transmissions(tx, c.frames), rate,
                                 c.trust ? std::optional(trust) : std::nullopt);
        // ASSERT, not EXPECT, because the lines below index element 0.
        ASSERT_EQ(got.contents.size(), 1u) << c.what;
        EXPECT_EQ(got.contents[0], content) << c.what;
        ASSERT_EQ(got.verdicts[0].has_value(), c.verdict.has_value()) << c.what;
        if (c.verdict) {
            EXPECT_EQ(got.verdicts[0]->trust, *c.verdict) << c.what;
        }
    }
}

}  // namespace
}  // namespace chorus
