// The trust file: the public keys of peer stations, by call sign. A
// signature counts only when its key is listed here for the call sign it
// names.
//
// One key per line, the call sign and the key's 64 hex digits (as `chorus
// key show` prints them), separated by spaces or tabs; '#' starts a comment
// to the end of the line; blank lines are ignored. A call may have several
// keys (an old and a new one), and a key may serve several calls.
//
//   # Bob's station, met on 40 m
//   W1AW  3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29
//
// Any line that is not of this form makes the whole file refused, with
// its line number: a trust file half read would trust less, or other,
// keys than its owner wrote.
#ifndef CHORUS_TOOLS_TRUSTFILE_H
#define CHORUS_TOOLS_TRUSTFILE_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/stationkey.h"

namespace chorus::signing {

struct TrustError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TrustedKey {
    std::string call;
    PublicKey key{};
    KeyId id = 0;
};

class TrustFile {
public:
    // Bounds on what is read: a trust file is written by hand.
    static constexpr std::size_t max_bytes = 1 << 20;
    static constexpr std::size_t max_line = 1024;

    TrustFile() = default;
    // Throws TrustError naming origin and the line.
    static TrustFile parse(std::string_view text, const std::string &origin);
    // Throws TrustError when the file cannot be read or is refused.
    static TrustFile load(const std::string &path);

    // The key listed for call with this id, or nullptr.
    const TrustedKey *find(std::string_view call, KeyId id) const;
    // Whether any key is listed for call.
    bool lists(std::string_view call) const;
    std::vector<TrustedKey> keys_for(std::string_view call) const;
    const std::vector<TrustedKey> &keys() const { return keys_; }

private:
    std::vector<TrustedKey> keys_;
};

}  // namespace chorus::signing

#endif
