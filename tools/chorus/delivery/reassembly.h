// Files put back together from whatever frames arrive, in any order, from
// any number of receptions.
//
// Frames are grouped by file id and geometry: a frame whose id is known
// but whose geometry differs starts a reception of its own rather than
// spoiling the first. A frame that conflicts with one already held (same
// group and row, other bytes) is kept beside it as an alternative, and so
// is a second manifest for the same id: anyone can transmit, so the first
// frame to arrive is not trusted over a later one. A file is complete only
// when a combination of the blocks held rebuilds content whose hash, over
// a manifest's name, is that manifest's hash.
#ifndef CHORUS_TOOLS_REASSEMBLY_H
#define CHORUS_TOOLS_REASSEMBLY_H

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "delivery/fileframes.h"

namespace chorus::reassembly {

using fileframes::Bytes;
using fileframes::FileId;
using fileframes::Geometry;
using fileframes::Manifest;

// Versions kept of one frame: a forger who repeats himself gains nothing
// after that, and memory stays bounded by what arrived.
inline constexpr std::size_t max_versions = 4;
inline constexpr std::size_t max_manifests = 8;
// Combinations of alternative frames tried per attempt to complete a file,
// and the bytes rebuilt and hashed for them at most: a file of 64 MiB gets
// one try per attempt, a small one max_attempts.
inline constexpr int max_attempts = 64;
inline constexpr uint64_t max_bytes_tried = uint64_t{64} << 20;
// Choices of a group's alternative rows decoded, and distinct decodings
// kept per group. Each group is decoded again only when a frame of it
// arrives, so a frame costs at most this many decodes and one search.
inline constexpr int max_group_choices = 32;
inline constexpr std::size_t max_group_decodings = 8;

struct Delivered {
    Bytes content;
    Manifest manifest;
};

class FileAssembly {
public:
    FileAssembly(FileId id, const Geometry &geo) : id_(id), geo_(geo) {}

    enum class Added { fresh, duplicate, alternative, refused };
    // A block frame's bytes for (group, row); their size must be the one
    // the geometry gives (parse() checks it for frames from the air).
    Added add_block(uint32_t group, uint32_t row, std::span<const uint8_t> data);
    // false when the manifest is held already or there are too many.
    bool add_manifest(const Manifest &m);

    // Every group holds at least its size in distinct rows.
    bool enough() const;
    // Tries to rebuild and prove the file: the content and the manifest it
    // matched, or nullopt.
    std::optional<Delivered> complete() const;
    // The last complete() stopped before trying every combination of the
    // conflicting frames: too many of them.
    bool search_cut() const { return search_cut_; }
    // Groups decoded so far: what the search has cost.
    uint64_t group_decodes() const { return group_decodes_; }

    FileId id() const { return id_; }
    const Geometry &geometry() const { return geo_; }
    const std::vector<Manifest> &manifests() const { return manifests_; }
    // Frames by (group, row); each holds its versions in order of arrival.
    const std::map<std::pair<uint32_t, uint32_t>, std::vector<Bytes>> &frames() const {
        return frames_;
    }
    uint32_t received() const { return static_cast<uint32_t>(frames_.size()); }
    uint64_t duplicates() const { return duplicates_; }
    // Frames and manifests that disagree with one held.
    uint64_t conflicts() const;
    // Rows still needed per group to decode, 0 for a group that has enough.
    uint32_t needed(uint32_t group) const;
    // Frames still needed in all.
    uint32_t needed() const;
    // What to ask the sender for.
    fileframes::Request request() const;
    // The longest run of the file from its start that the frames held give
    // (complete groups decoded, data blocks as they arrived), for a partial
    // file: never more than what arrived.
    Bytes prefix() const;
    // Bytes held in frames, all versions.
    uint64_t bytes_held() const { return bytes_; }
    // The name of the first manifest, "" without one.
    std::string name() const { return manifests_.empty() ? std::string() : manifests_[0].name; }

private:
    using Chosen = std::map<std::pair<uint32_t, uint32_t>, const Bytes *>;
    // The distinct ways group g decodes with its alternatives; cut when not
    // every choice was tried.
    struct GroupDecodings {
        std::vector<std::vector<Bytes>> ways;
        bool cut = false;
    };
    // Group g rebuilt from one chosen version per row (nullptr: leave the
    // row out); nullopt when too few rows are chosen.
    std::optional<std::vector<Bytes>> decode_group(uint32_t g, const Chosen &chosen) const;
    const GroupDecodings &decodings(uint32_t g) const;
    // The file's content from one way of decoding each group.
    Bytes assemble(const std::vector<const GroupDecodings *> &groups,
                   const std::vector<std::size_t> &way) const;

    FileId id_;
    Geometry geo_;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<Bytes>> frames_;
    // Distinct rows held per group, only for groups that have any: a
    // frame's claim of many groups costs no memory.
    std::map<uint32_t, uint32_t> rows_per_group_;
    std::vector<Manifest> manifests_;
    uint64_t duplicates_ = 0;
    uint64_t refused_ = 0;
    uint64_t bytes_ = 0;
    // Decoded groups, kept between attempts; a frame of a group drops its
    // entry.
    mutable std::map<uint32_t, GroupDecodings> decoded_;
    mutable bool search_cut_ = false;
    mutable uint64_t group_decodes_ = 0;
};

using Key = std::pair<FileId, Geometry>;

// Receptions held at most, and bytes in their frames: every frame with a
// new file id starts a reception, and anyone can transmit. Beyond either,
// the receptions that no manifest names yet go first, then those that
// went longest without a new frame.
inline constexpr std::size_t max_receptions = 32;
inline constexpr uint64_t max_bytes_held = uint64_t{256} << 20;

// A reception given up to stay within the bounds.
struct Dropped {
    FileId id = 0;
    Geometry geo;
    std::string name;  // of its first manifest, "" without one
    uint32_t frames = 0;
    uint64_t bytes = 0;
};
// The log line that says so.
std::string dropped_line(const Dropped &d);

// All receptions of a session (and those loaded from earlier ones).
class Reassembly {
public:
    struct Limits {
        std::size_t receptions = max_receptions;
        uint64_t bytes = max_bytes_held;
    };
    Reassembly() = default;
    explicit Reassembly(const Limits &limits) : limits_(limits) {}

    struct Result {
        FileAssembly *reception = nullptr;  // nullptr: refused
        fileframes::Parsed parsed;
        FileAssembly::Added added = FileAssembly::Added::fresh;
        bool manifest = false;
        std::vector<Dropped> dropped;  // to make room, never the one added to
    };
    Result add(std::span<const uint8_t> payload);
    FileAssembly &reception(FileId id, const Geometry &geo);
    std::map<Key, FileAssembly> &receptions() { return receptions_; }
    const std::map<Key, FileAssembly> &receptions() const { return receptions_; }
    void erase(const Key &k);
    uint64_t refused() const { return refused_; }
    struct Merged {
        std::vector<FileAssembly *> held;  // every reception now held
        std::vector<Dropped> dropped;
    };
    // Adds receptions kept from earlier sessions (their manifests and
    // blocks; the first given counts as the longest idle) to what is held,
    // within the bounds; returns every reception now held, for the caller
    // to try to finish.
    Merged merge(std::vector<FileAssembly> earlier);
    // Every reception still held, for keeping on disk.
    std::vector<const FileAssembly *> pending() const;

private:
    FileAssembly &touch(const Key &k);
    std::vector<Dropped> make_room(const Key *spare);

    Limits limits_;
    std::map<Key, FileAssembly> receptions_;
    // When each reception last got something new, counted in additions.
    std::map<Key, uint64_t> last_added_;
    uint64_t additions_ = 0;
    uint64_t refused_ = 0;
};

}  // namespace chorus::reassembly

#endif
