// A station's key: the Ed25519 key pair that signs its files and its ARQ
// calls, kept in a text file only its owner may read.
//
// The key file names the call sign the key signs for, so that a signature
// carries both and a receiver checks the pair against its trust file
// (trustfile.h). The key id, the first 8 bytes of the BLAKE2b-256 hash of
// the public key, lets a receiver pick the key without trying them all.
// Nothing is encrypted with these keys: signatures, key ids and call signs
// all travel in the clear.
#ifndef CHORUS_TOOLS_STATIONKEY_H
#define CHORUS_TOOLS_STATIONKEY_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace chorus::signing {

inline constexpr std::size_t public_key_size = 32;
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t key_id_size = 8;

using PublicKey = std::array<uint8_t, public_key_size>;
using Signature = std::array<uint8_t, signature_size>;
using KeyId = uint64_t;

// A key file that cannot be read, written or trusted: the message says why.
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

KeyId key_id(const PublicKey &key);
// 16 hex digits, as key ids are shown.
std::string key_id_text(KeyId id);
// 64 hex digits.
std::string public_key_text(const PublicKey &key);
// The key from 64 hex digits, nullopt for other text or a point that is not
// a usable Ed25519 public key (of small order, or off the curve).
std::optional<PublicKey> parse_public_key(std::string_view hex);

// Whether signature is key's over message.
bool verify(const PublicKey &key, std::span<const uint8_t> message, const Signature &signature);

class StationKey {
public:
    // A fresh key for call (a call sign normal_call() takes). Throws
    // KeyError for anything else.
    static StationKey generate(std::string_view call);
    // Reads a key file; throws KeyError when it cannot be read, is not a
    // key file, or others than its owner may read it.
    static StationKey load(const std::string &path);
    // Writes the key file readable by its owner only. An existing file is
    // replaced only when replace is set; false (nothing written) when one
    // is there and it is not. Throws KeyError.
    bool save(const std::string &path, bool replace) const;

    StationKey(const StationKey &other) = default;
    StationKey &operator=(const StationKey &other) = default;
    ~StationKey();

    const std::string &call() const { return call_; }
    const PublicKey &public_key() const { return public_; }
    KeyId id() const { return key_id(public_); }
    Signature sign(std::span<const uint8_t> message) const;

private:
    StationKey() = default;
    static StationKey from_seed(std::string call, std::span<const uint8_t> seed);

    std::string call_;
    std::array<uint8_t, 32> seed_{};
    std::array<uint8_t, 64> secret_{};
    PublicKey public_{};
};

// Starts libsodium; throws std::runtime_error when it cannot.
void start_sodium();

}  // namespace chorus::signing

#endif
