#include "delivery/trustfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "delivery/callsign.h"

namespace chorus::signing {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The words of a line, split at spaces and tabs.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < line.size();) {
        while (at < line.size() && blank(line[at])) ++at;
        std::size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// Why a line (without its newline) is not a trust line; "" when it is
// one, added to keys, or blank.
std::string take_line(std::string_view line, std::vector<TrustedKey> &keys) {
    if (line.size() > TrustFile::max_line)
        return "longer than " + std::to_string(TrustFile::max_line) + " characters";
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Control characters (a NUL, an escape sequence) have no place in it,
    // not even in a comment: they would hide text on a terminal.
    for (char c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            return "holds a control character";
    const auto words = words_of(line.substr(0, line.find('#')));
    if (words.empty()) return "";
    if (words[0] == "secret" || words[0] == "call" || words[0] == "public")
        return "this is a station's secret key file, not a trust file (the trust file lists "
               "call signs and public keys, as `chorus key show` prints them)";
    if (words.size() != 2)
        return "expected a call sign and a public key, found " + std::to_string(words.size()) +
               " words";
    const auto call = normal_call(words[0]);
    if (!call)
        return "'" + std::string(words[0].substr(0, 20)) +
               "' is not a call sign (1 to 10 letters, digits, '-' or '/')";
    const auto key = parse_public_key(words[1]);
    if (!key)
        return words[1].size() != 2 * public_key_size
                   ? "the key of " + *call + " is not 64 hex digits"
                   : "the key of " + *call + " is not a valid Ed25519 public key";
    keys.push_back({*call, *key, key_id(*key)});
    return "";
}

}  // namespace

TrustFile TrustFile::parse(std::string_view text, const std::string &origin) {
    if (text.size() > max_bytes)
        throw TrustError(origin + ": longer than " + std::to_string(max_bytes) +
                         " bytes: not a trust file");
    TrustFile t;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        ++number;
        if (const auto why = take_line(text.substr(at, nl - at), t.keys_); !why.empty())
            throw TrustError(origin + ":" + std::to_string(number) + ": " + why);
        at = nl + 1;
    }
    return t;
}

TrustFile TrustFile::load(const std::string &path) {
    // Read no further than a trust file can be long: a device or a pipe
    // named by mistake must not fill the memory.
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw TrustError(path + ": cannot read the trust file: " + std::strerror(errno));
    std::string text(max_bytes + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw TrustError(path + ": cannot read the trust file");
    text.resize(got);
    return parse(text, path);
}

const TrustedKey *TrustFile::find(std::string_view call, KeyId id) const {
    const auto it = std::find_if(keys_.begin(), keys_.end(),
                                 [&](const TrustedKey &k) { return k.id == id && k.call == call; });
    return it == keys_.end() ? nullptr : &*it;
}

bool TrustFile::lists(std::string_view call) const {
    return std::any_of(keys_.begin(), keys_.end(),
                       [&](const TrustedKey &k) { return k.call == call; });
}

std::vector<TrustedKey> TrustFile::keys_for(std::string_view call) const {
    std::vector<TrustedKey> out;
    for (const auto &k : keys_)
        if (k.call == call) out.push_back(k);
    return out;
}

}  // namespace chorus::signing
