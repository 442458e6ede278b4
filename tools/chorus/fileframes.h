// Files as a sequence of frames, and their reassembly.
//
// Every frame payload starts with a type byte. Two types (docs/format.md
// gives the layout, all numbers little-endian):
//   'D' data:  id u32, length u32, block u16, seq u16, then the data
//   'N' name:  id u32, length u32, block u16, name length u8, then the name
// id is the CRC-32 of the whole file: it tells files apart, lets a resent
// file fill the gaps of an earlier reception, and checks the reassembled
// file. Every data frame describes its file completely (length and block
// size), so any single frame places its data; the name frame is repeated at
// the start of every transmission.
//
// Whatever arrives is hostile: parse() rejects any frame whose numbers do
// not agree with each other, and the assembler never trusts a size before
// checking it.
#ifndef CHORUS_TOOLS_FILEFRAMES_H
#define CHORUS_TOOLS_FILEFRAMES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace chorus::fileframes {

inline constexpr uint8_t type_data = 'D';
inline constexpr uint8_t type_name = 'N';
inline constexpr std::size_t data_header = 13;
inline constexpr std::size_t name_header = 12;
// Block sizes: 128 bytes keeps a frame near 1.4 s at 833 bit/s (the
// default Reed-Muller code). Under moderate two-path fading at 14 dB S/N
// (0.5 Hz Doppler spread, fades every second or two) 128-byte blocks lost
// 6 % of a 4.7 kB file over three seeds, 256-byte blocks 30 %, 64-byte
// blocks 17 % (their header is 20 % overhead). 1024 bounds the receiver's
// buffer.
inline constexpr std::size_t default_block = 128;
inline constexpr std::size_t max_block = 1024;
inline constexpr std::size_t max_name = 64;
inline constexpr std::size_t max_payload = data_header + max_block;
inline constexpr uint32_t max_frames = 65535;

// CRC-32 (reflected 0xEDB88320, initial and final 0xFFFFFFFF): the check
// value of "123456789" is 0xCBF43926.
uint32_t crc32(std::span<const uint8_t> data);

struct FileInfo {
    uint32_t id = 0;
    uint32_t length = 0;
    uint16_t block = default_block;
    // Data frames of the file: at least one (an empty file sends one empty
    // data frame, so that it too arrives as something).
    uint32_t frames() const;
    // Data bytes that frame seq carries.
    std::size_t size_of(uint32_t seq) const;
};

struct Outgoing {
    FileInfo info;
    std::vector<uint8_t> name_frame;
    std::vector<std::vector<uint8_t>> data_frames;
};

// Splits content into frames. name is cut to max_name bytes. Throws
// std::invalid_argument when block is 0 or above max_block, or the file
// needs more than max_frames frames.
Outgoing make_frames(std::span<const uint8_t> content, const std::string &name,
                     std::size_t block = default_block);

struct Parsed {
    uint8_t type = 0;
    FileInfo info;
    uint16_t seq = 0;               // data
    std::span<const uint8_t> data;  // data, points into the payload
    std::string name;               // name, as sent (not yet made safe)
};

// nullopt for an unknown type or numbers that do not agree.
std::optional<Parsed> parse(std::span<const uint8_t> payload);

// A file name from the air made safe for the output folder: the last path
// component only, no control characters, no leading dot or dash, at most
// max_name bytes; "" when nothing usable is left.
std::string safe_name(const std::string &name);

// "0, 3-5, 9" for a sorted list of frame numbers.
std::string ranges(const std::vector<uint32_t> &numbers);

class Assembler {
public:
    struct File {
        FileInfo info;
        std::string name;  // as sent; empty until a name frame arrives
        // Received blocks by frame number: memory grows with what arrived,
        // not with the length a frame claims.
        std::map<uint32_t, std::vector<uint8_t>> blocks;
        uint64_t duplicates = 0;
        uint32_t received() const { return static_cast<uint32_t>(blocks.size()); }
        bool complete() const { return received() == info.frames(); }
        // The file's bytes; missing blocks are left out, not zero-filled.
        std::vector<uint8_t> content() const;
        // Complete and its CRC-32 matches the id.
        bool verified() const;
        std::vector<uint32_t> missing() const;
    };

    // Returns the file the frame belongs to, or nullptr for a frame that
    // parse() rejects.
    const File *add(std::span<const uint8_t> payload);
    const std::map<uint32_t, File> &files() const { return files_; }
    uint64_t rejected() const { return rejected_; }

private:
    std::map<uint32_t, File> files_;
    uint64_t rejected_ = 0;
};

}  // namespace chorus::fileframes

#endif
