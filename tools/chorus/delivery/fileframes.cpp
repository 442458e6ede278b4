/*
 * Cuts a file into frames for the air, reads such frames back, and answers requests for what is
 * missing. Blocks are dealt out to groups in turn, and each group has an erasure code of its own
 * whose repair rows are numbered after its data rows. make_frames builds a first sending,
 * Outgoing::frames puts it in order, and frames_for picks or computes frames for a request that
 * came through parse_request. Each frame carries the geometry, so a block can be placed even if
 * the manifest has not arrived.
 */
#include "delivery/fileframes.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "base/error.h"
#include "base/textformat.h"
#include "delivery/erasure.h"

namespace chorus::fileframes {

namespace {

// Low byte first; bits above the lowest 16 are dropped. 0x1234 goes out as 34 12.
void put16(Bytes &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void put64(Bytes &out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

uint32_t get16(std::span<const uint8_t> p, std::size_t at) {
    return static_cast<uint32_t>(p[at] | (p[at + 1] << 8));
}

uint32_t get32(std::span<const uint8_t> p, std::size_t at) {
    return get16(p, at) | (get16(p, at + 2) << 16);
}

uint64_t get64(std::span<const uint8_t> p, std::size_t at) {
    return get32(p, at) | (uint64_t{get32(p, at + 4)} << 32);
}

void put_geometry(Bytes &out, const Geometry &g) {
    put32(out, g.length);
    put16(out, g.block);
    put16(out, g.groups);
}

Geometry get_geometry(std::span<const uint8_t> p, std::size_t at) {
    Geometry g;
    g.length = get32(p, at);
    g.block = static_cast<uint16_t>(get16(p, at + 4));
    g.groups = static_cast<uint16_t>(get16(p, at + 6));
    return g;
}

uint32_t ceil_div(uint64_t a, uint64_t b) {
    return static_cast<uint32_t>((a + b - 1) / b);
}

// The data blocks of group g, each padded to the symbol size.
std::vector<erasure::Block> group_data(std::span<const uint8_t> content, const Geometry &geo,
                                       uint32_t g) {
    std::vector<erasure::Block> out;
    for (uint32_t row = 0; row < geo.group_size(g); ++row) {
        const uint32_t n = geo.block_number(g, row);
        const auto part = content.subspan(std::size_t{n} * geo.block, geo.size_of(n));
        erasure::Block b(part.begin(), part.end());
        // The erasure code needs blocks of equal length, and the file's last block may be short:
        // 250 bytes in blocks of 100 leave 50, filled up with zeros here. The zeros are not sent,
        // as data frames carry size_of(n) bytes.
        b.resize(geo.symbol(), 0);
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace

// Covers the name as well as the content, so the same bytes under another name get another hash.
// Each part follows its own length, so that moving a byte from the end of the name to the start of
// the content changes what is hashed.
Hash file_hash(std::span<const uint8_t> content, std::string_view name) {
    if (sodium_init() < 0) throw Error("libsodium cannot start");
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, hash_size);
    Bytes lengths;
    put64(lengths, name.size());
    crypto_generichash_update(&st, lengths.data(), lengths.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char *>(name.data()),
                              name.size());
    lengths.clear();
    put64(lengths, content.size());
    crypto_generichash_update(&st, lengths.data(), lengths.size());
    crypto_generichash_update(&st, content.data(), content.size());
    Hash h;
    crypto_generichash_final(&st, h.data(), h.size());
    return h;
}

FileId id_of(const Hash &hash) {
    static_assert(id_size == sizeof(FileId));
    return leading_id(hash);
}

std::string hex(FileId id) {
    return hex_id(id);
}

std::string hex(const Hash &hash) {
    return hex_bytes(hash);
}

// An empty file still counts as one block, of size 0, so there is a data frame to send for it.
uint32_t Geometry::blocks() const {
    if (block == 0 || length == 0) return 1;
    return ceil_div(length, block);
}

// A file of one block takes its own length as the symbol, so its repair frames are not padded: 30
// bytes at a block size of 100 give repair frames with 30 bytes of data.
std::size_t Geometry::symbol() const {
    return blocks() == 1 ? length : block;
}

// Group g holds blocks g, g + groups, g + 2 * groups and so on. Ten blocks in three groups make
// sizes 4, 3 and 3, so group 0 is the largest. The test g >= n comes before n - g, which would
// otherwise wrap.
uint32_t Geometry::group_size(uint32_t g) const {
    const uint32_t n = blocks();
    if (groups == 0 || g >= groups || g >= n) return 0;
    return ceil_div(n - g, groups);
}

std::size_t Geometry::size_of(uint32_t n) const {
    const uint32_t count = blocks();
    if (n >= count || block == 0) return 0;
    if (n + 1 < count) return block;
    return length - std::size_t{n} * block;
}

std::size_t Geometry::frame_bytes(uint32_t group, uint32_t row) const {
    return row < group_size(group) ? size_of(block_number(group, row)) : symbol();
}

// parse calls this on received numbers before it uses them. The bound groups <= blocks() leaves no
// group empty; checking group 0, the largest, covers the others, and staying below max_group_rows
// leaves at least one row number for repair.
bool Geometry::valid() const {
    if (block == 0 || block > max_block || uint64_t{length} > uint64_t{max_blocks} * block)
        return false;
    return groups >= 1 && groups <= blocks() && group_size(0) < max_group_rows;
}

// Rounds up: 30 % of 4 rows gives 2, of 3 rows 1, and 0 % gives none.
uint32_t repair_rows(uint32_t group_size, unsigned percent) {
    return ceil_div(uint64_t{group_size} * percent, 100);
}

uint16_t groups_for(uint32_t blocks) {
    return static_cast<uint16_t>(ceil_div(std::max<uint32_t>(blocks, 1), max_group_data));
}

Bytes manifest_frame(const Manifest &m) {
    Bytes out;
    out.reserve(manifest_header + max_name);
    out.push_back(type_manifest);
    out.push_back(format_version);
    out.insert(out.end(), m.hash.begin(), m.hash.end());
    put_geometry(out, m.geo);
    // The length goes into one byte. make_frames cuts the name in the same way before hashing, so
    // the hash fits the name that is sent.
    const std::string name = m.name.substr(0, max_name);
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

Bytes block_frame(FileId id, const Geometry &geo, uint32_t group, uint32_t row,
                  std::span<const uint8_t> data) {
    Bytes out;
    out.reserve(block_header + data.size());
    out.push_back(type_block);
    out.push_back(format_version);
    put64(out, id);
    put_geometry(out, geo);
    put16(out, group);
    out.push_back(static_cast<uint8_t>(row));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Parsed parse(std::span<const uint8_t> p) {
    Parsed r;
    if (p.size() >= 1 && (p[0] == old_type_data || p[0] == old_type_name) && p.size() >= 12) {
        r.refusal = Refusal::old_format;
        r.version = 1;
        return r;
    }
    if (p.size() < 2 || (p[0] != type_block && p[0] != type_manifest)) {
        r.refusal = Refusal::not_a_file_frame;
        return r;
    }
    r.version = p[1];
    if (p[1] != format_version) {
        r.refusal = p[1] > format_version ? Refusal::newer_format : Refusal::not_a_file_frame;
        return r;
    }
    // Set in advance, so that each early return below reports it; only a frame that passes the
    // tests for its type reaches Refusal::none.
    r.refusal = Refusal::bad_numbers;
    Frame f;
    f.type = p[0];
    if (f.type == type_manifest) {
        if (p.size() < manifest_header) return r;
        std::copy_n(p.begin() + 2, hash_size, f.manifest.hash.begin());
        f.manifest.geo = get_geometry(p, 34);
        const std::size_t n = p[42];
        if (!f.manifest.geo.valid() || n > max_name || p.size() != manifest_header + n) return r;
        f.manifest.name.assign(p.begin() + manifest_header, p.end());
        f.id = f.manifest.id();
        f.geo = f.manifest.geo;
    } else {
        if (p.size() < block_header) return r;
        f.id = get64(p, 2);
        f.geo = get_geometry(p, 10);
        f.group = static_cast<uint16_t>(get16(p, 18));
        f.row = p[20];
        // valid() comes first, because frame_bytes relies on a consistent geometry. The size must
        // equal what this row has to carry; the test on block_header above keeps the subtraction
        // from wrapping.
        if (!f.geo.valid() || f.group >= f.geo.groups || f.row >= max_group_rows ||
            p.size() - block_header != f.geo.frame_bytes(f.group, f.row))
            return r;
        // A view into p, not a copy: the received bytes must live as long as the frame is used.
        f.data = p.subspan(block_header);
    }
    r.frame = f;
    r.refusal = Refusal::none;
    return r;
}

std::string explain(Refusal r, uint8_t version) {
    switch (r) {
        case Refusal::none:
            return "accepted";
        case Refusal::not_a_file_frame:
            return "not a file frame";
        case Refusal::old_format:
            return "a file frame of the first format (CRC-32 ids), which this receiver no longer "
                   "accepts: the sender needs a newer chorus";
        case Refusal::newer_format:
            return "a file frame of format version " + std::to_string(version) +
                   ", which this receiver does not understand (it reads version " +
                   std::to_string(format_version) + "): a newer chorus is needed";
        case Refusal::bad_numbers:
            return "a file frame whose numbers do not agree";
    }
    return "?";
}

std::vector<Bytes> Outgoing::frames() const {
    // Data frames round by round (one row of every group), each round
    // starting one group further on: a transmission holds about a round,
    // and the frame at a fixed place in every transmission (the first after
    // the preamble, say) must not always belong to the same group.
    const uint32_t groups = manifest.geo.groups;
    std::vector<Bytes> out;
    out.reserve(data_frames.size() + repair_frames.size());
    // With 3 groups and 7 data frames the order is 0 1 2, 4 5 3, 6: the last round is incomplete,
    // and the test on n skips places that have no frame.
    for (uint32_t row = 0; row * groups < data_frames.size(); ++row)
        for (uint32_t j = 0; j < groups; ++j) {
            const uint32_t n = row * groups + (j + row) % groups;
            if (n < data_frames.size()) out.push_back(data_frames[n]);
        }
    out.insert(out.end(), repair_frames.begin(), repair_frames.end());
    return out;
}

Outgoing make_frames(std::span<const uint8_t> content, const std::string &name, std::size_t block,
                     unsigned repair_percent) {
    if (block == 0 || block > max_block)
        throw std::invalid_argument("block size must be 1.." + std::to_string(max_block));
    if (content.size() > std::size_t{max_blocks} * block)
        throw std::invalid_argument("file too long: at most " +
                                    std::to_string(std::size_t{max_blocks} * block) +
                                    " bytes at a block size of " + std::to_string(block));
    Outgoing out;
    Manifest &m = out.manifest;
    m.name = name.substr(0, max_name);
    m.hash = file_hash(content, m.name);
    m.geo.length = static_cast<uint32_t>(content.size());
    m.geo.block = static_cast<uint16_t>(block);
    if (repair_percent > max_repair_percent)
        throw std::invalid_argument("repair: at most " + std::to_string(max_repair_percent) + " %");
    m.geo.groups = groups_for(m.geo.blocks());
    out.manifest_frame = manifest_frame(m);
    const Geometry &geo = m.geo;

    // Block n is row n / groups of group n % groups, and its frame sits at index n, which
    // frames_for relies on.
    for (uint32_t n = 0; n < geo.blocks(); ++n)
        out.data_frames.push_back(
            block_frame(m.id(), geo, n % geo.groups, n / geo.groups,
                        content.subspan(std::size_t{n} * geo.block, geo.size_of(n))));
    if (repair_percent == 0) return out;

    // Each group gets the repair rows its own size asks for; rows go out
    // one row of every group after the other, so that a fade takes a little
    // from many groups rather than much from one.
    out.repair_per_group = repair_rows(geo.group_size(0), repair_percent);
    std::vector<std::vector<erasure::Block>> repair(geo.groups);
    for (uint32_t g = 0; g < geo.groups; ++g) {
        const uint32_t k = geo.group_size(g);
        std::vector<int> rows;
        for (uint32_t i = 0; i < repair_rows(k, repair_percent); ++i)
            rows.push_back(static_cast<int>(k + i));
        repair[g] = erasure::encode(group_data(content, geo, g), rows);
    }
    // Repair rounds go on with the rotation of Outgoing::frames: data round r starts at group r %
    // groups, so the first repair round starts at group rounds % groups.
    const uint32_t rounds = ceil_div(geo.blocks(), geo.groups);
    for (uint32_t i = 0; i < out.repair_per_group; ++i)
        for (uint32_t j = 0; j < geo.groups; ++j)
            if (const uint32_t g = (j + rounds + i) % geo.groups; i < repair[g].size())
                out.repair_frames.push_back(
                    block_frame(m.id(), geo, g, geo.group_size(g) + i, repair[g][i]));
    return out;
}

// A request may read "3-5, g0-2:4@10": blocks 3 to 5, and for each of groups 0 to 2 four repair
// rows from row 10 on.
std::string format_request(const Request &r) {
    std::string s = ranges(r.blocks);
    for (const auto &rep : r.repairs) {
        if (!s.empty()) s += ", ";
        s += "g" + std::to_string(rep.first_group);
        if (rep.last_group != rep.first_group) s += "-" + std::to_string(rep.last_group);
        s += ":" + std::to_string(rep.count) + "@" + std::to_string(rep.first_row);
    }
    return s;
}

// Reads what format_request writes. One bad item, a trailing comma or an empty list refuses the
// whole text, so a caller does not act on half a request.
std::optional<Request> parse_request(std::string_view text) {
    Request r;
    std::vector<bool> named(max_blocks);
    auto number = [](std::string_view &t, uint32_t &v) {
        const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
        if (res.ec != std::errc() || res.ptr == t.data()) return false;
        t.remove_prefix(static_cast<std::size_t>(res.ptr - t.data()));
        return true;
    };
    auto skip = [](std::string_view &t, char c) {
        if (t.empty() || t.front() != c) return false;
        t.remove_prefix(1);
        return true;
    };
    auto trim = [](std::string_view &t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    };
    std::string_view t = text;
    trim(t);
    while (!t.empty()) {
        uint32_t a = 0, b = 0;
        if (skip(t, 'g')) {
            Request::Repair rep;
            uint32_t count = 0, first = 0;
            if (!number(t, a)) return std::nullopt;
            b = a;
            if (skip(t, '-') && !number(t, b)) return std::nullopt;
            if (!skip(t, ':') || !number(t, count) || !skip(t, '@') || !number(t, first))
                return std::nullopt;
            if (b < a || b >= 65536 || count == 0 || count >= max_group_rows ||
                first >= max_group_rows)
                return std::nullopt;
            rep.first_group = static_cast<uint16_t>(a);
            rep.last_group = static_cast<uint16_t>(b);
            rep.count = count;
            rep.first_row = first;
            r.repairs.push_back(rep);
        } else {
            if (!number(t, a)) return std::nullopt;
            b = a;
            if (skip(t, '-') && !number(t, b)) return std::nullopt;
            if (b < a || b >= max_blocks) return std::nullopt;
            // A range named again adds nothing: the list stays as long as
            // the blocks a file can have, whatever the text repeats.
            for (uint32_t n = a; n <= b; ++n)
                if (!named[n]) {
                    named[n] = true;
                    r.blocks.push_back(n);
                }
        }
        trim(t);
        if (t.empty()) break;
        if (!skip(t, ',')) return std::nullopt;
        trim(t);
        if (t.empty()) return std::nullopt;
    }
    if (r.empty()) return std::nullopt;
    std::sort(r.blocks.begin(), r.blocks.end());
    return r;
}

namespace {

// The repair rows a request asks of each group, each row once, from the
// lowest: at most the group's size plus the margin on it.
std::vector<std::vector<uint32_t>> repair_rows_asked(const Geometry &geo, const Request &r,
                                                     unsigned margin_percent) {
    // One flag per row merges repairs that overlap. The group numbers are used as indexes
    // unchecked, so request_misfit has to pass first, as it does in frames_for.
    std::vector<std::vector<bool>> asked(geo.groups);
    for (const auto &rep : r.repairs)
        for (uint32_t g = rep.first_group; g <= rep.last_group; ++g) {
            // Rows below the group size are data, so the start is raised to it. For a group of 10,
            // a request 4@8 with a margin of 25 % gives rows 10 to 14.
            const uint32_t first = std::max(rep.first_row, geo.group_size(g));
            const uint32_t want = rep.count + repair_rows(rep.count, margin_percent);
            const uint32_t last = std::min(first + want, max_group_rows);
            if (asked[g].empty()) asked[g].resize(max_group_rows);
            for (uint32_t row = first; row < last; ++row) asked[g][row] = true;
        }
    std::vector<std::vector<uint32_t>> rows(geo.groups);
    for (uint32_t g = 0; g < geo.groups; ++g) {
        const uint32_t k = geo.group_size(g);
        // k rows are enough to rebuild a group even if nothing of it arrived, so more than that
        // plus the margin would be wasted air time.
        const uint32_t most = k + repair_rows(k, margin_percent);
        for (uint32_t row = 0; row < asked[g].size() && rows[g].size() < most; ++row)
            if (asked[g][row]) rows[g].push_back(row);
    }
    return rows;
}

}  // namespace

// Returns the reason why a request cannot be met, or nullopt if it fits. The margin is not counted
// here: repair_rows_asked simply cuts it off at max_group_rows.
std::optional<std::string> request_misfit(const Geometry &geo, const Request &r) {
    for (uint32_t n : r.blocks)
        if (n >= geo.blocks())
            return "block " + std::to_string(n) + " is beyond the file (" +
                   std::to_string(geo.blocks()) + " blocks)";
    for (const auto &rep : r.repairs) {
        if (rep.last_group >= geo.groups)
            return "group " + std::to_string(rep.last_group) + " is beyond the file (" +
                   std::to_string(geo.groups) + " groups at these settings)";
        for (uint32_t g = rep.first_group; g <= rep.last_group; ++g) {
            const uint32_t first = std::max(rep.first_row, geo.group_size(g));
            if (first + rep.count > max_group_rows)
                return "group " + std::to_string(g) + " has no " + std::to_string(rep.count) +
                       " repair rows from row " + std::to_string(first);
        }
    }
    return std::nullopt;
}

// content must be the bytes that file was made from, because repair blocks are computed from it
// anew. Named blocks go first, then repair rows until max_frames is reached.
std::vector<Bytes> frames_for(const Outgoing &file, std::span<const uint8_t> content,
                              const Request &r, unsigned margin_percent, std::size_t max_frames) {
    const Geometry &geo = file.manifest.geo;
    if (const auto why = request_misfit(geo, r)) throw std::invalid_argument(*why);
    std::vector<Bytes> out;
    std::vector<bool> sent(geo.blocks());
    for (uint32_t n : r.blocks) {
        if (out.size() >= max_frames) return out;
        if (sent[n]) continue;
        sent[n] = true;
        out.push_back(file.data_frames[n]);
    }
    // Repair rows, one row of every group after the other as in a first
    // sending; only the rows that go out are computed.
    const auto rows = repair_rows_asked(geo, r, margin_percent);
    std::vector<std::vector<int>> taken(geo.groups);
    std::vector<std::pair<uint32_t, std::size_t>> order;  // group, index into its rows
    // Pass i takes the i-th asked row of each group and starts one group further on. With rows 10
    // and 11 for group 0 and row 10 for group 1, the order is 0:10, 1:10, 0:11. Only the order is
    // fixed here; encoding waits until the rows of each group are known, so that a group is
    // encoded once.
    for (std::size_t i = 0; order.size() + out.size() < max_frames; ++i) {
        bool any = false;
        for (std::size_t j = 0; j < rows.size() && order.size() + out.size() < max_frames; ++j) {
            const auto g = static_cast<uint32_t>((j + i) % rows.size());
            if (i >= rows[g].size()) continue;
            any = true;
            order.emplace_back(g, taken[g].size());
            taken[g].push_back(static_cast<int>(rows[g][i]));
        }
        if (!any) break;
    }
    std::vector<std::vector<erasure::Block>> blocks(geo.groups);
    for (uint32_t g = 0; g < geo.groups; ++g)
        if (!taken[g].empty()) blocks[g] = erasure::encode(group_data(content, geo, g), taken[g]);
    for (const auto &[g, i] : order)
        out.push_back(
            block_frame(file.id(), geo, g, static_cast<uint32_t>(taken[g][i]), blocks[g][i]));
    return out;
}

// Drops the path up to the last slash or backslash, turns control characters into '_', and then
// strips leading dots, dashes and spaces: "../-rf" becomes "rf". The result can be empty, which a
// caller has to expect.
std::string safe_name(const std::string &name) {
    std::string s = name;
    if (const auto slash = s.find_last_of("/\\"); slash != std::string::npos)
        s = s.substr(slash + 1);
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    while (!s.empty() && (s.front() == '.' || s.front() == '-' || s.front() == ' '))
        s.erase(s.begin());
    if (s.size() > max_name) s.resize(max_name);
    return s;
}

// Joins neighbours that differ by one: 1, 2, 3, 7 gives "1-3, 7". In a list that is not ascending
// the runs are merely split; no number is lost.
std::string ranges(const std::vector<uint32_t> &n) {
    std::string out;
    for (std::size_t i = 0; i < n.size();) {
        std::size_t j = i;
        while (j + 1 < n.size() && n[j + 1] == n[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(n[i]);
        if (j > i) out += "-" + std::to_string(n[j]);
        i = j + 1;
    }
    return out;
}

}  // namespace chorus::fileframes
