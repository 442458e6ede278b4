/*
 * Handles a station's signing key from creation to use: generate draws a random seed, save writes
 * it as text, load reads it back, and sign uses the key pair that from_seed derives from it. Only
 * the 32-byte seed is stored as the secret, and the pair is rebuilt at each load. The free
 * functions cover the public side, namely key ids, hex text and verification. libsodium has to be
 * started before its other calls, so the public entry points that may come first call start_sodium
 * themselves.
 */
#include "delivery/stationkey.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "base/textformat.h"
#include "delivery/callsign.h"

namespace chorus::signing {

namespace {

// A key file is a few lines; anything much longer is not one.
constexpr std::size_t max_key_file = 4096;
// Owner read and write only: group and others get nothing.
constexpr mode_t key_file_mode = S_IRUSR | S_IWUSR;
// One such bit is enough for a refusal: mode 0640 leaves 040 after the mask, while 0600 leaves 0.
constexpr mode_t others_bits = S_IRWXG | S_IRWXO;

// Exactly out.size() bytes from hex digits, nothing else.
bool parse_hex(std::string_view text, std::span<uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    std::size_t written = 0;
    const char *end = nullptr;
    // Given an end pointer, sodium_hex2bin reports success even when it stops early at a character
    // that is not a hex digit, so the byte count and the end position are checked too.
    return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                          &end) == 0 &&
           written == out.size() && end == text.data() + text.size();
}

std::string mode_text(mode_t mode) {
    char buf[8];
    // The mask drops the file type bits, so a regular file's 0100644 is shown as 0644.
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// The file's bytes, refused before reading when others may read it.
std::string read_key_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw KeyError(path + ": cannot read the key: " + std::strerror(errno));
    // Closes the descriptor on each way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Checks the open descriptor and not the path, so the type and mode belong to the very file
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw KeyError(path + ": not a key file");
    if ((st.st_mode & others_bits) != 0)
        throw KeyError(path + ": others may read this secret key (mode " + mode_text(st.st_mode) +
                       "); make it private with: chmod 600 " + path);
    // One byte over the limit tells a file of exactly 4096 bytes, which is accepted, from a longer
    // one without reading the rest.
    std::string text(max_key_file + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KeyError(path + ": cannot read the key: " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_key_file) throw KeyError(path + ": too long for a key file");
    text.resize(got);
    return text;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The carriage return is dropped at the end only, which lets files with CRLF line ends load.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

void start_sodium() {
    // sodium_init returns 1 when the library is already running, so repeated calls are harmless
    // and only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

KeyId key_id(const PublicKey &key) {
    start_sodium();
    std::array<uint8_t, crypto_generichash_BYTES> h{};
    crypto_generichash(h.data(), h.size(), key.data(), key.size(), nullptr, 0);
    static_assert(key_id_size == sizeof(KeyId));
    return leading_id(h);
}

std::string key_id_text(KeyId id) {
    return hex_id(id);
}

std::string public_key_text(const PublicKey &key) {
    return hex_bytes(key);
}

std::optional<PublicKey> parse_public_key(std::string_view hex) {
    start_sodium();
    PublicKey key{};
    if (!parse_hex(hex, key) || crypto_core_ed25519_is_valid_point(key.data()) != 1)
        return std::nullopt;
    return key;
}

bool verify(const PublicKey &key, std::span<const uint8_t> message, const Signature &signature) {
    start_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

// The seed must be 32 bytes, as both callers pass, since the copy takes its length from the span
// and not from seed_. Callers also start libsodium first.
StationKey StationKey::from_seed(std::string call, std::span<const uint8_t> seed) {
    StationKey k;
    k.call_ = std::move(call);
    std::copy(seed.begin(), seed.end(), k.seed_.begin());
    crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), k.seed_.data());
    return k;
}

StationKey StationKey::generate(std::string_view call) {
    start_sodium();
    const auto c = normal_call(call);
    if (!c)
        throw KeyError("'" + std::string(call) +
                       "' is not a call sign (1 to 10 letters, digits, '-' or '/')");
    std::array<uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    StationKey k = from_seed(*c, seed);
    // sodium_memzero is used because a plain fill of a variable about to die may be optimised
    // away.
    sodium_memzero(seed.data(), seed.size());
    return k;
}

StationKey StationKey::load(const std::string &path) {
    start_sodium();
    std::string text = read_key_file(path);
    std::optional<std::string> call;
    std::optional<PublicKey> listed;
    std::array<uint8_t, 32> seed{};
    bool have_seed = false;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a newline ends at the end of the text, since find then returns npos
        // and min picks the size.
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        std::string_view line(text.data() + at, nl - at);
        at = nl + 1;
        ++number;
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto space = line.find_first_of(" \t");
        const std::string_view name = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view() : trimmed(line.substr(space));
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // Each test stores the parsed value and moves on only if parsing worked. A known name with
        // a bad value falls through to the first throw, an unknown name to the second. A repeated
        // line replaces the earlier value.
        if (name == "call" && (call = normal_call(value))) continue;
        if (name == "public" && (listed = parse_public_key(value))) continue;
        if (name == "secret" && (have_seed = parse_hex(value, seed))) continue;
        if (name == "call" || name == "public" || name == "secret")
            throw KeyError(where + "not a valid " + std::string(name) + " value");
        throw KeyError(where + "not a chorus station key (chorus key new writes one)");
    }
    sodium_memzero(text.data(), text.size());
    if (!call || !have_seed)
        throw KeyError(path + ": not a chorus station key: it needs a call and a secret line");
    StationKey k = from_seed(*call, seed);
    sodium_memzero(seed.data(), seed.size());
    // The public line is optional, but when present it must equal the key derived from the seed,
    // which exposes a damaged secret that is still valid hex.
    if (listed && *listed != k.public_)
        throw KeyError(path +
                       ": the public key does not belong to the secret: the file is damaged");
    return k;
}

bool StationKey::save(const std::string &path, bool replace) const {
    std::string text = "# chorus station key of " + call_ +
                       ": it signs this station's files and calls.\n"
                       "# Keep it secret: whoever holds it can sign as " +
                       call_ +
                       ". Peers need only the public key:\n"
                       "# `chorus key show` prints the line for their trust file.\n"
                       "call " +
                       call_ + "\npublic " + public_key_text(public_) + "\nsecret " +
                       hex_bytes(seed_) + "\n";
    try {
        PendingFile file(path);
        // The mode is set while the file is still empty, so the secret is never written under
        // wider permissions.
        if (::fchmod(file.fd(), key_file_mode) != 0)
            throw KeyError(path + ": cannot make the key private: " + std::strerror(errno));
        write_all(file.fd(), std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()),
                  path);
        sodium_memzero(text.data(), text.size());
        if (!replace) return file.publish_new(path);
        file.publish();
        return true;
    } catch (const KeyError &) {
        // KeyError is itself a runtime_error, so it is caught first and passes unchanged; the
        // handler after it turns other runtime errors into KeyError, keeping their text.
        sodium_memzero(text.data(), text.size());
        throw;
    } catch (const std::runtime_error &e) {
        sodium_memzero(text.data(), text.size());
        throw KeyError(e.what());
    }
}

StationKey::~StationKey() {
    // Copies each hold the secret and each wipe their own. The declared copy operations and
    // destructor suppress implicit moves, so a moved-from key is really copied and then wiped
    // here.
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(secret_.data(), secret_.size());
}

Signature StationKey::sign(std::span<const uint8_t> message) const {
    Signature s{};
    crypto_sign_detached(s.data(), nullptr, message.data(), message.size(), secret_.data());
    return s;
}

}  // namespace chorus::signing
