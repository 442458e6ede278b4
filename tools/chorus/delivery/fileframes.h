// Files as a sequence of frames.
//
// Every frame payload starts with a type byte and a format version byte
// (docs/format.md gives the layout, all numbers little-endian):
//   'F' block:    id u64, length u32, block u16, groups u16, group u16,
//                 row u8, then the block
//   'M' manifest: hash [32], length u32, block u16, groups u16,
//                 name length u8, then the name
// The file's blocks are spread over groups (block n in group n mod groups)
// and each group is erasure coded: rows below the group's size are its data
// blocks, higher rows repair blocks, and any size-many rows rebuild the
// group. The hash is BLAKE2b-256 over the name and the content; it proves
// a reassembled file and its name. The id, its first 8 bytes, places every
// block frame on its own, so any single frame that arrives counts.
//
// Whatever arrives is hostile: parse() rejects any frame whose numbers do
// not agree with each other.
#ifndef CHORUS_TOOLS_FILEFRAMES_H
#define CHORUS_TOOLS_FILEFRAMES_H

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chorus::fileframes {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t type_block = 'F';
inline constexpr uint8_t type_manifest = 'M';
inline constexpr uint8_t format_version = 2;
// The first format's types (CRC-32 ids, no repair): recognised only to
// tell the user that the sender is older.
inline constexpr uint8_t old_type_data = 'D';
inline constexpr uint8_t old_type_name = 'N';

inline constexpr std::size_t hash_size = 32;
inline constexpr std::size_t id_size = 8;
inline constexpr std::size_t block_header = 21;
inline constexpr std::size_t manifest_header = 43;
// Block sizes: 128 bytes keeps a frame near 1.4 s at 833 bit/s (the
// default Reed-Muller code). Under moderate two-path fading at 14 dB S/N
// (0.5 Hz Doppler spread, fades every second or two) 128-byte blocks lost
// 6 % of a 4.7 kB file over three seeds, 256-byte blocks 30 %, 64-byte
// blocks 17 % (their header is 20 % overhead). 1024 bounds the receiver's
// buffer.
inline constexpr std::size_t default_block = 128;
inline constexpr std::size_t max_block = 1024;
inline constexpr std::size_t max_name = 64;
inline constexpr std::size_t max_payload = block_header + max_block;
inline constexpr uint32_t max_blocks = 65535;
// A group's rows are GF(2^8) elements: data and repair together at most 255.
inline constexpr uint32_t max_group_rows = 255;
// Repair frames per hundred data frames when the sender does not say. The
// poor channel loses about 17 % of 128-byte frames at any S/N, mostly as
// whole transmissions, moderate fading at 12 dB about a quarter; 30 % covers
// the poor channel with a margin and most of a moderate 12 dB sending.
inline constexpr unsigned default_repair_percent = 30;
// Extra frames per hundred asked for by a repair send. It is short, so a
// generous margin costs little air time, while falling short costs another
// round: at a loss of 30 % (moderate fading, 12 dB) n frames need n / 0.7,
// 43 % more, and small groups need room for chance.
inline constexpr unsigned default_repair_margin = 60;

using Hash = std::array<uint8_t, hash_size>;
using FileId = uint64_t;

// BLAKE2b-256 over the name and the content, each preceded by its length.
Hash file_hash(std::span<const uint8_t> content, std::string_view name);
// The id that block frames carry: the hash's first 8 bytes.
FileId id_of(const Hash &hash);
std::string hex(FileId id);
std::string hex(const Hash &hash);

// How a file is cut into blocks and groups. Every block frame carries it.
struct Geometry {
    uint32_t length = 0;
    uint16_t block = default_block;
    uint16_t groups = 1;

    // Data blocks: at least one (an empty file sends one empty block).
    uint32_t blocks() const;
    // Bytes of every block in the code: the block size, or the length of a
    // file of one block (so that an empty file codes empty blocks).
    std::size_t symbol() const;
    // Data blocks in group g (the group's size k).
    uint32_t group_size(uint32_t g) const;
    uint32_t block_number(uint32_t group, uint32_t row) const { return row * groups + group; }
    // Data bytes of block n (the last one may be short).
    std::size_t size_of(uint32_t n) const;
    // Bytes a frame of (group, row) carries: data rows their block, repair
    // rows a whole symbol.
    std::size_t frame_bytes(uint32_t group, uint32_t row) const;
    // Numbers that agree: block 1..max_block, at most max_blocks blocks,
    // 1..blocks() groups, every group small enough to leave a repair row.
    bool valid() const;
    auto operator<=>(const Geometry &) const = default;
};

// Data blocks per group at most: half the field, so that any group has as
// many repair rows again, and the groups do not depend on the amount of
// repair (a repair send with another --repair still fits the first).
inline constexpr uint32_t max_group_data = 127;
inline constexpr unsigned max_repair_percent = 100;
// The fewest groups that keep each at most max_group_data blocks.
uint16_t groups_for(uint32_t blocks);
// Repair rows for a group of group_size blocks at percent (0 for 0).
uint32_t repair_rows(uint32_t group_size, unsigned percent);

struct Manifest {
    Hash hash{};
    Geometry geo;
    std::string name;  // as sent
    FileId id() const { return id_of(hash); }
    bool operator==(const Manifest &) const = default;
};

Bytes manifest_frame(const Manifest &m);
Bytes block_frame(FileId id, const Geometry &geo, uint32_t group, uint32_t row,
                  std::span<const uint8_t> data);

struct Frame {
    uint8_t type = 0;
    FileId id = 0;
    Geometry geo;
    uint16_t group = 0;             // block
    uint8_t row = 0;                // block
    std::span<const uint8_t> data;  // block, points into the payload
    Manifest manifest;              // manifest
};

enum class Refusal {
    none,
    not_a_file_frame,  // unknown type or too short to be one
    old_format,        // the first format's frames
    newer_format,      // a version this receiver does not understand
    bad_numbers,       // numbers that do not agree
};
struct Parsed {
    std::optional<Frame> frame;
    Refusal refusal = Refusal::none;
    uint8_t version = 0;
};
Parsed parse(std::span<const uint8_t> payload);
// What a refusal means, for the report.
std::string explain(Refusal r, uint8_t version);

// A file cut into frames, ready to send.
struct Outgoing {
    Manifest manifest;
    Bytes manifest_frame;
    std::vector<Bytes> data_frames;    // by block number
    std::vector<Bytes> repair_frames;  // row by row, groups interleaved
    uint32_t repair_per_group = 0;
    FileId id() const { return manifest.id(); }
    // Data frames, then repair frames, a round (a row of every group) at a
    // time, each round starting at another group: the order on the air.
    std::vector<Bytes> frames() const;
};

// Throws std::invalid_argument when block is 0 or above max_block, or the
// file needs more than max_blocks blocks. name is cut to max_name bytes.
Outgoing make_frames(std::span<const uint8_t> content, const std::string &name,
                     std::size_t block = default_block,
                     unsigned repair_percent = default_repair_percent);

// What a receiver still needs, in a form short enough to pass to the
// sender: data blocks by number, and counts of repair rows per group from a
// first row that the receiver holds nothing at or above.
struct Request {
    std::vector<uint32_t> blocks;
    struct Repair {
        uint16_t first_group = 0, last_group = 0;
        uint32_t count = 0;
        uint32_t first_row = 0;
        bool operator==(const Repair &) const = default;
    };
    std::vector<Repair> repairs;
    bool empty() const { return blocks.empty() && repairs.empty(); }
    bool operator==(const Request &) const = default;
};
// "3, 7-9, g0-2:5@40": blocks and ranges of blocks, then groups needing
// count repair rows from first_row.
std::string format_request(const Request &r);
// nullopt for text that is not a request. Blocks come out sorted, each
// once however often the text names it.
std::optional<Request> parse_request(std::string_view text);
// Why a request does not fit a file of this geometry (a block or group
// beyond it, a group without the repair rows asked for); nullopt when it
// fits.
std::optional<std::string> request_misfit(const Geometry &geo, const Request &r);
// The frames that answer a request, each repair count raised by
// margin_percent for the losses of the repair send itself, in the order
// they go on the air: data blocks, then repair rows a row of every group at
// a time. Each frame comes once however often the request names it, and a
// group gets no more repair rows than its size and the margin on it: a
// request cannot make more frames than the file has. At most max_frames
// are built. Throws std::invalid_argument when the request does not fit
// the file.
std::vector<Bytes> frames_for(const Outgoing &file, std::span<const uint8_t> content,
                              const Request &r, unsigned margin_percent,
                              std::size_t max_frames = SIZE_MAX);

// A file name from the air made safe for the output folder: the last path
// component only, no control characters, no leading dot or dash, at most
// max_name bytes; "" when nothing usable is left.
std::string safe_name(const std::string &name);

// "0, 3-5, 9" for a sorted list of numbers.
std::string ranges(const std::vector<uint32_t> &numbers);

}  // namespace chorus::fileframes

#endif
