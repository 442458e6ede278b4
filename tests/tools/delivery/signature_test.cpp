// File signatures: the frame, what verifies and what does not, the
// verdict a receiver reaches, a flood of forgeries, and a receiver that
// does not know the frame.
#include <gtest/gtest.h>

#include "support/randombytes.h"

#include "delivery/reassembly.h"
#include "delivery/signature.h"

namespace {

namespace ff = chorus::fileframes;
namespace sg = chorus::signing;
using Bytes = std::vector<uint8_t>;

struct Peers {
    sg::StationKey alice = sg::StationKey::generate("N0CALL");
    sg::StationKey mallory = sg::StationKey::generate("N0CALL");  // claims alice's call
    sg::StationKey bob = sg::StationKey::generate("W1AW");
    sg::TrustFile trust =
        sg::TrustFile::parse("N0CALL " + sg::public_key_text(alice.public_key()) + "\nW1AW " +
                                 sg::public_key_text(bob.public_key()) + "\n",
                             "peers");
};

ff::Hash hash_of(unsigned seed) {
    return ff::file_hash(random_bytes(300, seed), "f.txt");
}

TEST(Signature, FrameCarriesHashKeyAndCallAndVerifiesOnlyUnchanged) {
    Peers p;
    const ff::Hash h = hash_of(1);
    const Bytes frame = sg::signature_frame(h, p.alice);
    EXPECT_EQ(frame.size(), sg::signature_header + 6 + sg::signature_size);
    const auto s = sg::parse_signature(frame);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hash, h);
    EXPECT_EQ(s->key, p.alice.id());
    EXPECT_EQ(s->call, "N0CALL");
    EXPECT_TRUE(sg::verify(*s, p.alice.public_key()));
    EXPECT_FALSE(sg::verify(*s, p.mallory.public_key()));
    // Any byte changed after the version (hash, key id, call, signature)
    // either breaks the frame or the signature.
    for (std::size_t i = 2; i < frame.size(); ++i) {
        Bytes bent = frame;
        bent[i] ^= 0x01;
        const auto b = sg::parse_signature(bent);
        EXPECT_TRUE(!b || b->key != p.alice.id() || !sg::verify(*b, p.alice.public_key()))
            << "byte " << i;
    }
    // Malformed: other version, cut short, one byte over, a call that is none.
    Bytes v2 = frame;
    v2[1] = 2;
    Bytes bad_call = frame;
    bad_call[sg::signature_header] = '!';
    for (const Bytes &b : {v2, Bytes(frame.begin(), frame.end() - 1),
                           [&] {
                               Bytes x = frame;
                               x.push_back(0);
                               return x;
                           }(),
                           bad_call, Bytes{'S'}})
        EXPECT_FALSE(sg::parse_signature(b));
}

TEST(Signature, VerdictTrustsOnlyAListedKeyForItsCall) {
    Peers p;
    sg::SignatureBook book(p.trust);
    const ff::Hash signed_h = hash_of(1), resigned = hash_of(2), forged = hash_of(3),
                   wrong_call = hash_of(4), unsigned_h = hash_of(5);
    ASSERT_TRUE(book.add(sg::signature_frame(signed_h, p.alice)));
    // The same file re-signed by a key not listed for the call it claims.
    ASSERT_TRUE(book.add(sg::signature_frame(resigned, p.mallory)));
    // Alice's key id over another file's signature: the signature is not hers.
    Bytes f = sg::signature_frame(forged, p.mallory);
    const Bytes alice_frame = sg::signature_frame(hash_of(9), p.alice);
    std::copy_n(alice_frame.begin() + 2 + ff::hash_size, sg::key_id_size,
                f.begin() + 2 + ff::hash_size);
    ASSERT_TRUE(book.add(f));
    // Bob's key is trusted, but for W1AW: signing as N0CALL with it proves nothing.
    const auto bob_as_alice = sg::StationKey::generate("N0CALL");
    ASSERT_TRUE(book.add(sg::signature_frame(wrong_call, bob_as_alice)));
    EXPECT_FALSE(book.add(Bytes{'S', 1, 0}));

    EXPECT_EQ(book.judge(signed_h).trust, sg::Trust::trusted);
    EXPECT_EQ(book.judge(signed_h).call, "N0CALL");
    EXPECT_EQ(book.judge(resigned).trust, sg::Trust::unknown_key);
    EXPECT_EQ(book.judge(forged).trust, sg::Trust::forged);
    EXPECT_EQ(book.judge(wrong_call).trust, sg::Trust::unknown_key);
    EXPECT_EQ(book.judge(unsigned_h).trust, sg::Trust::unsigned_);
    EXPECT_NE(book.judge(forged).describe().find("NOT TRUSTED: FORGED"), std::string::npos);
    EXPECT_NE(book.judge(signed_h).describe().find("trusted"), std::string::npos);
    // A stranger's signature beside the real one does not spoil it.
    ASSERT_TRUE(book.add(sg::signature_frame(signed_h, p.mallory)));
    EXPECT_TRUE(book.judge(signed_h).trusted());
}

TEST(Signature, FloodOfForgeriesCannotPushOutAProof) {
    Peers p;
    sg::SignatureBook book(p.trust);
    const ff::Hash real = hash_of(1);
    ASSERT_TRUE(book.add(sg::signature_frame(real, p.alice)));
    const auto other = sg::StationKey::generate("N0CALL");
    for (unsigned i = 0; i < 3 * sg::SignatureBook::max_doubtful_files; ++i)
        for (int j = 0; j < 6; ++j) book.add(sg::signature_frame(hash_of(100 + i), other));
    EXPECT_TRUE(book.judge(real).trusted());
    // The proof arriving after the flood still counts.
    const ff::Hash late = hash_of(50);
    for (int j = 0; j < 10; ++j) book.add(sg::signature_frame(late, other));
    ASSERT_TRUE(book.add(sg::signature_frame(late, p.alice)));
    EXPECT_TRUE(book.judge(late).trusted());
}

TEST(Signature, CopiesGoFirstThenEverySpacingAndLast) {
    const Bytes sig{'S'};
    auto places = [&](std::size_t frames) {
        std::vector<std::size_t> at;
        const auto out = sg::with_signature(std::vector<Bytes>(frames, Bytes{'F'}), sig);
        for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i] == sig) at.push_back(i);
        EXPECT_EQ(out.size(), frames + at.size());
        return at;
    };
    constexpr std::size_t n = sg::signature_spacing;
    EXPECT_EQ(places(0), (std::vector<std::size_t>{0}));
    EXPECT_EQ(places(1), (std::vector<std::size_t>{0}));
    EXPECT_EQ(places(n / 4), (std::vector<std::size_t>{0, n / 4 + 1}));
    EXPECT_EQ(places(n), (std::vector<std::size_t>{0, n + 1}));
    EXPECT_EQ(places(n + 1), (std::vector<std::size_t>{0, n + 1}));
    EXPECT_EQ(places(2 * n + n / 2),
              (std::vector<std::size_t>{0, n + 1, 2 * n + 2, 2 * n + n / 2 + 3}));
}

TEST(Signature, ReceiverThatDoesNotKnowTheFrameStillGetsTheFile) {
    // A receiver of the version before signatures sees a frame of an
    // unknown type: refused as no file frame, and the file completes.
    Peers p;
    const Bytes content = random_bytes(1000, 7);
    const auto out = ff::make_frames(content, "f.bin", 128, 0);
    const Bytes sig = sg::signature_frame(out.manifest.hash, p.alice);
    EXPECT_EQ(ff::parse(sig).refusal, ff::Refusal::not_a_file_frame);
    chorus::reassembly::Reassembly a;
    EXPECT_EQ(a.add(out.manifest_frame).reception != nullptr, true);
    EXPECT_EQ(a.add(sig).reception, nullptr);
    std::optional<chorus::reassembly::Delivered> done;
    for (const auto &f : out.frames()) {
        const auto r = a.add(f);
        if (r.reception && r.reception->enough()) done = r.reception->complete();
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->content, content);
}

}  // namespace
