/*
 * Builds and parses the frames that sign a file's hash, and sorts the ones heard by how far they
 * can be believed. A sender makes one frame with signature_frame and spreads copies of it with
 * with_signature. On the receiving side SignatureBook::add parses a payload, looks up its call and
 * key id in the trust file, verifies it and files the result by hash, and judge reads that result
 * back. Signing and verifying both build their bytes in signed_message, so a change there
 * invalidates signatures already made.
 */
#include "delivery/signature.h"

#include <algorithm>
#include <string_view>

#include "delivery/callsign.h"

namespace chorus::signing {

namespace {

// Signed: a label that no other signed message of chorus starts with, then
// the hash and the call as the frame carries them.
constexpr std::string_view signed_label = "chorus file signature 1";

Bytes signed_message(const Hash &hash, const std::string &call) {
    Bytes m(signed_label.begin(), signed_label.end());
    m.insert(m.end(), hash.begin(), hash.end());
    m.push_back(static_cast<uint8_t>(call.size()));
    m.insert(m.end(), call.begin(), call.end());
    return m;
}

}  // namespace

Bytes signature_frame(const Hash &hash, const StationKey &key) {
    Bytes out{type_signature, signature_version};
    out.insert(out.end(), hash.begin(), hash.end());
    // Most significant byte first, as the shift loop in parse_signature expects; the test comes
    // before the decrement, so the unsigned i ends cleanly after byte 0.
    for (std::size_t i = key_id_size; i-- > 0;)
        out.push_back(static_cast<uint8_t>(key.id() >> (8 * i)));
    out.push_back(static_cast<uint8_t>(key.call().size()));
    out.insert(out.end(), key.call().begin(), key.call().end());
    const Signature s = key.sign(signed_message(hash, key.call()));
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

std::vector<Bytes> with_signature(const std::vector<Bytes> &frames, const Bytes &signature) {
    std::vector<Bytes> out;
    // Enough for the worst case: 40 frames get copies before frames 0, 16 and 32 and one at the
    // end, 4 in all, and 40 / 16 + 2 is 4.
    out.reserve(frames.size() + frames.size() / signature_spacing + 2);
    std::size_t since = 0;
    for (const auto &f : frames) {
        if (since % signature_spacing == 0) {
            out.push_back(signature);
            since = 0;
        }
        out.push_back(f);
        ++since;
    }
    // With 18 frames only 2 follow the second copy and none is added; with 20 there are 4, so one
    // is. An empty sending still yields a single signature.
    if (out.empty() || since >= signature_spacing / 4) out.push_back(signature);
    return out;
}

bool is_signature_frame(std::span<const uint8_t> payload) {
    return !payload.empty() && payload[0] == type_signature;
}

std::optional<FileSignature> parse_signature(std::span<const uint8_t> p) {
    // The size test must come first: it keeps each read up to and including the call length inside
    // the payload.
    if (p.size() < signature_header || p[0] != type_signature || p[1] != signature_version)
        return std::nullopt;
    FileSignature s;
    std::copy_n(p.begin() + 2, s.hash.size(), s.hash.begin());
    std::size_t at = 2 + s.hash.size();
    for (std::size_t i = 0; i < key_id_size; ++i) s.key = s.key << 8 | p[at++];
    const std::size_t n = p[at++];
    // The size must match exactly, so a cut frame and one with trailing bytes are both refused
    // before the call and signature are copied.
    if (n == 0 || n > max_call || p.size() != signature_header + n + signature_size)
        return std::nullopt;
    s.call.assign(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + n));
    // Only the normal spelling passes, because the trust file is searched by exact comparison with
    // normalised calls.
    if (normal_call(s.call) != s.call) return std::nullopt;
    std::copy_n(p.begin() + static_cast<long>(at + n), signature_size, s.signature.begin());
    return s;
}

bool verify(const FileSignature &s, const PublicKey &key) {
    return verify(key, signed_message(s.hash, s.call), s.signature);
}

std::string Verdict::describe() const {
    const std::string who = call + " (key " + key_id_text(key) + ")";
    switch (trust) {
        case Trust::trusted:
            return "signed by " + who + ", trusted";
        case Trust::unsigned_:
            return "NOT TRUSTED: unsigned";
        case Trust::unknown_key:
            return "NOT TRUSTED: signed as " + who + ", a key the trust file does not list for " +
                   call;
        case Trust::forged:
            return "NOT TRUSTED: FORGED signature, claims " + who + " but that key did not make it";
    }
    return "?";
}

bool SignatureBook::add(std::span<const uint8_t> payload) {
    const auto s = parse_signature(payload);
    if (!s) return false;
    // A proof is final: later frames for this hash are neither verified nor recorded, yet still
    // count as well formed.
    if (proved_.contains(s->hash)) return true;
    const TrustedKey *listed = trust_.find(s->call, s->key);
    if (listed && verify(*s, listed->key)) {
        proved_[s->hash] = Verdict{Trust::trusted, s->call, s->key};
        doubtful_.erase(s->hash);
        return true;
    }
    // Without a listed key there is nothing to verify against, so the claim is recorded unchecked
    // as unknown_key.
    const Verdict v{listed ? Trust::forged : Trust::unknown_key, s->call, s->key};
    auto it = doubtful_.find(s->hash);
    if (it == doubtful_.end()) {
        // The file first heard longest ago makes room, so a 65th hash drops the first.
        if (doubtful_order_.size() >= max_doubtful_files) {
            doubtful_.erase(doubtful_order_.front());
            doubtful_order_.pop_front();
        }
        doubtful_order_.push_back(s->hash);
        it = doubtful_.emplace(s->hash, std::vector<Verdict>{}).first;
    }
    auto &seen = it->second;
    const bool known = std::any_of(seen.begin(), seen.end(), [&](const Verdict &o) {
        return o.trust == v.trust && o.call == v.call && o.key == v.key;
    });
    if (!known && seen.size() < max_doubtful_per_file) seen.push_back(v);
    return true;
}

Verdict SignatureBook::judge(const Hash &hash) const {
    if (const auto p = proved_.find(hash); p != proved_.end()) return p->second;
    const auto d = doubtful_.find(hash);
    if (d == doubtful_.end() || d->second.empty()) return Verdict{};
    // A forgery of a listed key says more than a stranger's signature.
    const auto forged = std::find_if(d->second.begin(), d->second.end(),
                                     [](const Verdict &v) { return v.trust == Trust::forged; });
    return forged != d->second.end() ? *forged : d->second.front();
}

}  // namespace chorus::signing
