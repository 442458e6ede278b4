/*
 * Cuts a file into one name frame plus numbered data frames, and puts received frames back
 * together in any order. make_frames() and parse() are the two ends of one byte layout, so a
 * change to an offset or width in one needs the same change in the other. Assembler::add() passes
 * each payload through parse(), finds the file by its id and stores the block under its frame
 * number. content(), verified() and missing() then work from that map of blocks alone, with
 * FileInfo supplying the expected frame count and sizes.
 */
#include "fileframes.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

namespace chorus::fileframes {

namespace {

// Low byte first. The casts drop whatever lies above bit 15, so callers must pass a value that
// fits.
void put16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Reads two bytes without a bounds check: the caller must have tested the payload size first.
uint32_t get16(std::span<const uint8_t> p, std::size_t at) {
    return static_cast<uint32_t>(p[at] | (p[at + 1] << 8));
}

uint32_t get32(std::span<const uint8_t> p, std::size_t at) {
    return get16(p, at) | (get16(p, at + 2) << 16);
}

// Writes 1 + 4 + 4 + 2 = 11 bytes, so the field that follows, name length or seq, begins at offset
// 11, where parse() looks for it.
std::vector<uint8_t> header(uint8_t type, const FileInfo &info) {
    std::vector<uint8_t> out;
    out.push_back(type);
    put32(out, info.id);
    put32(out, info.length);
    put16(out, info.block);
    return out;
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> data) {
    // zlib's CRC-32 is the same reflected 0xEDB88320 check; it takes the
    // length as uInt, so a file over 4 GiB goes in pieces.
    uLong c = ::crc32(0L, Z_NULL, 0);
    while (!data.empty()) {
        const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
        c = ::crc32(c, data.data(), static_cast<uInt>(n));
        data = data.subspan(n);
    }
    return static_cast<uint32_t>(c);
}

uint32_t FileInfo::frames() const {
    if (block == 0 || length == 0) return 1;
    // Rounds up: 300 bytes at block 128 give (300 + 127) / 128 = 3 frames. The sum is taken in 64
    // bits because a length near 2^32 would wrap in 32.
    return static_cast<uint32_t>((uint64_t{length} + block - 1) / block);
}

std::size_t FileInfo::size_of(uint32_t seq) const {
    const uint32_t n = frames();
    if (seq >= n || block == 0) return 0;
    if (seq + 1 < n) return block;
    // The last frame takes the remainder: 300 bytes at block 128 leave 300 - 2 x 128 = 44 for seq
    // 2. An exact multiple leaves a full block, and an empty file leaves 0 for seq 0.
    return length - std::size_t{seq} * block;
}

Outgoing make_frames(std::span<const uint8_t> content, const std::string &name, std::size_t block) {
    if (block == 0 || block > max_block)
        throw std::invalid_argument("block size must be 1.." + std::to_string(max_block));
    // With this limit the length is at most 65535 x 1024 bytes, which fits the u32 field, and the
    // highest seq is 65534, which fits the u16 one. The casts below depend on it.
    if (content.size() > std::size_t{max_frames} * block)
        throw std::invalid_argument("file too long: at most " +
                                    std::to_string(std::size_t{max_frames} * block) +
                                    " bytes at a block size of " + std::to_string(block));
    Outgoing out;
    out.info.id = crc32(content);
    out.info.length = static_cast<uint32_t>(content.size());
    out.info.block = static_cast<uint16_t>(block);

    const std::string sent = name.substr(0, max_name);
    out.name_frame = header(type_name, out.info);
    out.name_frame.push_back(static_cast<uint8_t>(sent.size()));
    out.name_frame.insert(out.name_frame.end(), sent.begin(), sent.end());

    // An empty file still makes one pass, with an empty part.
    for (uint32_t seq = 0; seq < out.info.frames(); ++seq) {
        auto frame = header(type_data, out.info);
        put16(frame, seq);
        const auto part = content.subspan(std::size_t{seq} * block, out.info.size_of(seq));
        frame.insert(frame.end(), part.begin(), part.end());
        out.data_frames.push_back(std::move(frame));
    }
    return out;
}

std::optional<Parsed> parse(std::span<const uint8_t> p) {
    // name_header is the shorter of the two headers, so bytes 0 to 11 can be read from here on. A
    // data frame also needs byte 12, which is why its branch tests the size again before reading
    // seq.
    if (p.size() < name_header) return std::nullopt;
    Parsed r;
    r.type = p[0];
    r.info.id = get32(p, 1);
    r.info.length = get32(p, 5);
    r.info.block = static_cast<uint16_t>(get16(p, 9));
    // A block of 0 has to go before frames() is used, and the length limit keeps the frame count
    // within what a 16-bit seq can number.
    if (r.info.block == 0 || r.info.block > max_block ||
        uint64_t{r.info.length} > uint64_t{max_frames} * r.info.block)
        return std::nullopt;
    if (r.type == type_name) {
        const std::size_t n = p[11];
        if (n > max_name || p.size() != name_header + n) return std::nullopt;
        r.name.assign(p.begin() + name_header, p.end());
        return r;
    }
    if (r.type == type_data) {
        if (p.size() < data_header) return std::nullopt;
        r.seq = static_cast<uint16_t>(get16(p, 11));
        // The size must match exactly, not just fit: that is what makes the blocks of a complete
        // file add up to info.length when content() joins them.
        if (r.seq >= r.info.frames() || p.size() - data_header != r.info.size_of(r.seq))
            return std::nullopt;
        r.data = p.subspan(data_header);
        return r;
    }
    return std::nullopt;
}

std::string safe_name(const std::string &name) {
    std::string s = name;
    if (const auto slash = s.find_last_of("/\\"); slash != std::string::npos)
        s = s.substr(slash + 1);
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    // Runs after the path is cut off, since the cut can expose a new leading dot: "../.profile"
    // becomes ".profile" and then "profile". A name made only of these characters ends up empty.
    while (!s.empty() && (s.front() == '.' || s.front() == '-' || s.front() == ' '))
        s.erase(s.begin());
    if (s.size() > max_name) s.resize(max_name);
    return s;
}

std::string ranges(const std::vector<uint32_t> &n) {
    std::string out;
    for (std::size_t i = 0; i < n.size();) {
        // j runs to the end of the consecutive stretch that starts at i. For 0, 3, 4, 5, 9 the
        // second pass has i = 1 and j = 3, writes "3-5" and goes on at index 4.
        std::size_t j = i;
        while (j + 1 < n.size() && n[j + 1] == n[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(n[i]);
        if (j > i) out += "-" + std::to_string(n[j]);
        i = j + 1;
    }
    return out;
}

std::vector<uint8_t> Assembler::File::content() const {
    std::vector<uint8_t> out;
    out.reserve(info.length);
    // The map iterates in ascending frame number, so the order of arrival does not matter.
    for (const auto &[seq, data] : blocks) out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool Assembler::File::verified() const {
    return complete() && crc32(content()) == info.id;
}

std::vector<uint32_t> Assembler::File::missing() const {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < info.frames(); ++i)
        if (!blocks.contains(i)) out.push_back(i);
    return out;
}

// The first accepted frame of an id fixes the file's length and block size. The returned pointer
// stays valid as more files arrive, because map entries do not move and none is erased here.
const Assembler::File *Assembler::add(std::span<const uint8_t> payload) {
    const auto p = parse(payload);
    if (!p) {
        ++rejected_;
        return nullptr;
    }
    auto found = files_.find(p->info.id);
    if (found == files_.end()) {
        File f;
        f.info = p->info;
        found = files_.emplace(p->info.id, std::move(f)).first;
    }
    File &f = found->second;
    // Same id, other geometry: a frame that passed its check by chance, or a
    // sender at another block size. Either way it cannot be placed.
    if (f.info.length != p->info.length || f.info.block != p->info.block) {
        ++rejected_;
        return nullptr;
    }
    if (p->type == type_name) {
        // The first non-empty name is kept; later name frames do not replace it.
        if (f.name.empty()) f.name = p->name;
        return &f;
    }
    if (f.blocks.contains(p->seq)) {
        ++f.duplicates;
        return &f;
    }
    // The bytes are copied because p->data only points into the caller's payload.
    f.blocks.emplace(p->seq, std::vector<uint8_t>(p->data.begin(), p->data.end()));
    return &f;
}

}  // namespace chorus::fileframes
