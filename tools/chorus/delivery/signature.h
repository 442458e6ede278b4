// File signatures: a sender's proof that a file is its own, carried in a
// frame of its own beside the manifest, and what a receiver that keeps a
// trust file concludes from the signatures it heard.
//
// The signature frame (type 'S', docs/format.md) carries the file hash as
// the manifest gives it, the signer's key id and call sign, and the
// Ed25519 signature over them. The hash proves the content and the name,
// so signing it signs the file. A receiver of an older version takes the
// frame for one of an unknown type and ignores it: the file still arrives,
// unsigned.
#ifndef CHORUS_TOOLS_SIGNATURE_H
#define CHORUS_TOOLS_SIGNATURE_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery/fileframes.h"
#include "delivery/stationkey.h"
#include "delivery/trustfile.h"

namespace chorus::signing {

using fileframes::Bytes;
using fileframes::Hash;

inline constexpr uint8_t type_signature = 'S';
inline constexpr uint8_t signature_version = 1;
// type, version, hash, key id, call length: the call and the signature follow.
inline constexpr std::size_t signature_header = 2 + fileframes::hash_size + key_id_size + 1;

struct FileSignature {
    Hash hash{};
    KeyId key = 0;
    std::string call;
    Signature signature{};
    bool operator==(const FileSignature &) const = default;
};

// The frame that signs the file of this hash as key's station.
Bytes signature_frame(const Hash &hash, const StationKey &key);
bool is_signature_frame(std::span<const uint8_t> payload);
// Copies of the signature among a sending's frames: one first, one after
// every signature_spacing frames, and one last when at least
// signature_spacing / 4 frames came after the one before. A receiver needs
// one copy; a copy every 16 frames of 128 bytes costs about 4 % of the air
// time, a copy in every transmission of 10 s about 20 % (a 1.1 s frame that
// displaces a block frame in each).
inline constexpr std::size_t signature_spacing = 16;
std::vector<Bytes> with_signature(const std::vector<Bytes> &frames, const Bytes &signature);
// nullopt for a frame that is not a well-formed signature frame of this
// version (the signature itself is not checked here).
std::optional<FileSignature> parse_signature(std::span<const uint8_t> payload);
// Whether the signature is key's over the hash and call it carries.
bool verify(const FileSignature &s, const PublicKey &key);

// What a receiver concludes about a file from the signatures it heard.
enum class Trust {
    trusted,      // signed by a key the trust file lists for the call signed
    unsigned_,    // no signature heard
    unknown_key,  // signed, but by no key the trust file lists for that call
    forged,       // claims a listed key, but the signature is not that key's
};
struct Verdict {
    Trust trust = Trust::unsigned_;
    std::string call;  // the signer (trusted) or who a signature claimed to be
    KeyId key = 0;
    bool trusted() const { return trust == Trust::trusted; }
    // "signed by W1AW (key 1a2b...), trusted", "NOT TRUSTED: unsigned", ...
    std::string describe() const;
};

// The signatures heard, checked against a trust file as they arrive. A
// valid signature by a trusted key is kept for good (only a key holder can
// make one); anything else is kept only for the report, a few per file and
// for a bounded number of files, so that a flood of forged signatures costs
// bounded memory and cannot push out a proof.
class SignatureBook {
public:
    static constexpr std::size_t max_doubtful_files = 64;
    static constexpr std::size_t max_doubtful_per_file = 4;

    explicit SignatureBook(TrustFile trust) : trust_(std::move(trust)) {}
    // A signature frame heard; false when it is malformed.
    bool add(std::span<const uint8_t> payload);
    Verdict judge(const Hash &hash) const;

private:
    TrustFile trust_;
    std::map<Hash, Verdict> proved_;
    std::map<Hash, std::vector<Verdict>> doubtful_;
    std::deque<Hash> doubtful_order_;
};

}  // namespace chorus::signing

#endif
