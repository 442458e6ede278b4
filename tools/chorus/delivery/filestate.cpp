/*
 * Turns a list of file receptions into one run of bytes and rebuilds them from it. encode() writes
 * a magic and a version, then the fields of each reception, and closes with a hash from
 * check_of(). decode() tests magic, version and hash first, then reads the fields in the same
 * order through a Reader and refills each FileAssembly by add_manifest() and add_block(). load()
 * feeds it a file from disk. Damage is thrown as StateError, so a caller gets every reception in
 * the state or none.
 */
#include "delivery/filestate.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace chorus::filestate {

namespace {

using fileframes::Bytes;
using reassembly::FileAssembly;

constexpr char magic[8] = {'c', 'h', 'o', 'r', 'u', 's', 'R', 'S'};
constexpr std::size_t check_size = 32;

// Little-endian: put(out, 0x1234, 2) appends 34 12. Bits above the given width are dropped
// silently, so the field must be wide enough for the value.
void put(Bytes &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_text(Bytes &out, const std::string &s, int length_bytes) {
    put(out, s.size(), length_bytes);
    out.insert(out.end(), s.begin(), s.end());
}

fileframes::Hash check_of(std::span<const uint8_t> bytes) {
    // sodium_init() returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw StateError("libsodium cannot start");
    fileframes::Hash h;
    crypto_generichash(h.data(), h.size(), bytes.data(), bytes.size(), nullptr, 0);
    return h;
}

// Reads forward through a span and checks the bounds before each access. It holds what by
// reference, so that string must outlive the reader.
class Reader {
public:
    Reader(std::span<const uint8_t> b, const std::string &what) : b_(b), what_(what) {}
    uint64_t number(int bytes) {
        need(static_cast<std::size_t>(bytes));
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= uint64_t{b_[at_ + static_cast<std::size_t>(i)]} << (8 * i);
        at_ += static_cast<std::size_t>(bytes);
        return v;
    }
    // Returns a view into the input, not a copy.
    std::span<const uint8_t> take(std::size_t n) {
        need(n);
        const auto s = b_.subspan(at_, n);
        at_ += n;
        return s;
    }
    bool done() const { return at_ == b_.size(); }
    [[noreturn]] void fail(const std::string &why) const {
        throw StateError(what_ + ": damaged reception state (" + why + "): not used");
    }

private:
    void need(std::size_t n) const {
        // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could for a
        // huge n.
        if (b_.size() - at_ < n) fail("ends early");
    }
    std::span<const uint8_t> b_;
    std::size_t at_ = 0;
    const std::string &what_;
};

}  // namespace

// decode() depends on this exact order and these field widths; a change to either needs a new
// state_version.
Bytes encode(const std::vector<const FileAssembly *> &receptions) {
    Bytes out(magic, magic + sizeof magic);
    out.push_back(state_version);
    put(out, receptions.size(), 4);
    for (const FileAssembly *r : receptions) {
        put(out, r->id(), 8);
        put(out, r->geometry().length, 4);
        put(out, r->geometry().block, 2);
        put(out, r->geometry().groups, 2);
        put_text(out, fileframes::format_request(r->request()), 4);
        put(out, r->manifests().size(), 1);
        for (const auto &m : r->manifests()) {
            out.insert(out.end(), m.hash.begin(), m.hash.end());
            put_text(out, m.name, 1);
        }
        put(out, r->frames().size(), 4);
        for (const auto &[key, versions] : r->frames()) {
            put(out, key.first, 2);
            put(out, key.second, 1);
            put(out, versions.size(), 1);
            for (const auto &v : versions) {
                put(out, v.size(), 2);
                out.insert(out.end(), v.begin(), v.end());
            }
        }
    }
    const auto check = check_of(out);
    out.insert(out.end(), check.begin(), check.end());
    return out;
}

std::vector<FileAssembly> decode(std::span<const uint8_t> bytes, const std::string &what) {
    if (bytes.size() < sizeof magic + 1 || !std::equal(magic, magic + sizeof magic, bytes.begin()))
        throw StateError(what + ": not a chorus reception state");
    // Tested before the hash, so that a state of another version is reported as that and not as
    // damage.
    if (bytes[sizeof magic] != state_version)
        throw StateError(what + ": reception state of version " +
                         std::to_string(bytes[sizeof magic]) + ", this chorus reads version " +
                         std::to_string(state_version));
    Reader whole(bytes, what);
    // At least 8 + 1 + 32 = 41 bytes; with fewer, the subtraction below could wrap or the body
    // lose its header.
    if (bytes.size() < sizeof magic + 1 + check_size) whole.fail("ends early");
    const auto body = bytes.first(bytes.size() - check_size);
    const auto check = check_of(body);
    if (!std::equal(check.begin(), check.end(), bytes.end() - check_size))
        whole.fail("check failed: changed or cut short");

    Reader in(body.subspan(sizeof magic + 1), what);
    std::vector<FileAssembly> out;
    const uint64_t count = in.number(4);
    for (uint64_t i = 0; i < count; ++i) {
        const fileframes::FileId id = in.number(8);
        fileframes::Geometry geo;
        geo.length = static_cast<uint32_t>(in.number(4));
        geo.block = static_cast<uint16_t>(in.number(2));
        geo.groups = static_cast<uint16_t>(in.number(2));
        // Must come before the geometry is used: the frame checks below rely on numbers that
        // agree.
        if (!geo.valid()) in.fail("a file's sizes do not agree");
        FileAssembly r(id, geo);
        in.take(in.number(4));  // the request, recomputed from the frames
        const uint64_t manifests = in.number(1);
        for (uint64_t m = 0; m < manifests; ++m) {
            fileframes::Manifest man;
            const auto h = in.take(fileframes::hash_size);
            std::copy(h.begin(), h.end(), man.hash.begin());
            const auto name = in.take(in.number(1));
            man.name.assign(name.begin(), name.end());
            // The manifest's geometry is not stored separately; it is the one of its reception.
            man.geo = geo;
            if (man.id() != id || man.name.size() > fileframes::max_name)
                in.fail("a manifest does not belong to its file");
            r.add_manifest(man);
        }
        const uint64_t frames = in.number(4);
        for (uint64_t f = 0; f < frames; ++f) {
            const auto group = static_cast<uint32_t>(in.number(2));
            const auto row = static_cast<uint32_t>(in.number(1));
            const uint64_t versions = in.number(1);
            if (group >= geo.groups || row >= fileframes::max_group_rows || versions == 0 ||
                versions > reassembly::max_versions)
                in.fail("a frame lies outside its file");
            for (uint64_t v = 0; v < versions; ++v) {
                const auto data = in.take(in.number(2));
                // The size follows from the position: with length 300, block 128 and one group,
                // row 2 holds the last 44 bytes, while a repair row holds 128.
                if (data.size() != geo.frame_bytes(group, row))
                    in.fail("a frame has the wrong size");
                r.add_block(group, row, data);
            }
        }
        out.push_back(std::move(r));
    }
    // The hash covers surplus bytes too, so only this test notices a count that is too low.
    if (!in.done()) in.fail("bytes after the end");
    return out;
}

// The name depends on the id alone, so the same file maps to the same path in a folder.
std::string path_in(const std::string &folder, fileframes::FileId id) {
    return (std::filesystem::path(folder) / (fileframes::hex(id) + suffix)).string();
}

std::vector<FileAssembly> load(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw StateError(path + ": cannot read: " + std::strerror(errno));
    // The extra parentheses keep this from being parsed as a function declaration.
    const Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) throw StateError(path + ": read error");
    return decode(bytes, path);
}

}  // namespace chorus::filestate
