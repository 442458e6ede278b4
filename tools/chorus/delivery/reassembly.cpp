/*
 * Rebuilds files from frames that arrive in any order. Reassembly::add() parses a payload, finds
 * or starts the reception for its id and geometry, stores the frame there and then drops other
 * receptions if the bounds are passed. Block n is row n / groups of group n % groups; rows above a
 * group's data are repair rows. complete() first decodes each group in the ways its alternative
 * frames allow, then combines those ways until a hash matches a manifest. Decodings are cached in
 * decoded_, so add_block() has to drop a group's entry when it stores a new version.
 */
#include "delivery/reassembly.h"

#include <algorithm>

#include "base/printable.h"
#include "delivery/erasure.h"

namespace chorus::reassembly {

namespace {

// The next combination of choices, mixed radix, digit i running 0..radix(i)
// (0: leave the row out, then each version); false after the last.
template <class Radix>
bool next_choice(std::vector<std::size_t> &choice, Radix radix) {
    // The first digit runs fastest: with radices 1 and 2 the choices are 00, 10, 01, 11, 02, 12,
    // then all zeros again and false. An empty choice gives false at once, so callers try exactly
    // one combination.
    for (std::size_t i = 0; i < choice.size(); ++i) {
        if (++choice[i] <= radix(i)) return true;
        choice[i] = 0;
    }
    return false;
}

}  // namespace

FileAssembly::Added FileAssembly::add_block(uint32_t group, uint32_t row,
                                            std::span<const uint8_t> data) {
    // Creates the entry for a new row, which is always filled below, so no key keeps an empty
    // list; other methods read the first version unchecked.
    auto &versions = frames_[{group, row}];
    for (const auto &v : versions)
        if (std::equal(v.begin(), v.end(), data.begin(), data.end())) {
            ++duplicates_;
            return Added::duplicate;
        }
    if (versions.size() >= max_versions) {
        ++refused_;
        return Added::refused;
    }
    versions.emplace_back(data.begin(), data.end());
    bytes_ += data.size();
    // Any new version can change how the group decodes. References that decodings() returned for
    // this group end here.
    decoded_.erase(group);
    if (versions.size() > 1) return Added::alternative;
    // Counted for the first version only: an alternative adds no further row to solve the group
    // with.
    ++rows_per_group_[group];
    return Added::fresh;
}

bool FileAssembly::add_manifest(const Manifest &m) {
    if (std::find(manifests_.begin(), manifests_.end(), m) != manifests_.end()) return false;
    if (manifests_.size() >= max_manifests) {
        ++refused_;
        return false;
    }
    manifests_.push_back(m);
    return true;
}

uint32_t FileAssembly::needed(uint32_t group) const {
    const uint32_t k = geo_.group_size(group);
    const auto held = rows_per_group_.find(group);
    const uint32_t have = held == rows_per_group_.end() ? 0 : held->second;
    // A group may hold more rows than it needs: 12 held of 10 gives 0, where the unsigned
    // subtraction would wrap.
    return have >= k ? 0 : k - have;
}

uint32_t FileAssembly::needed() const {
    uint32_t n = 0;
    for (uint32_t g = 0; g < geo_.groups; ++g) n += needed(g);
    return n;
}

bool FileAssembly::enough() const {
    return needed() == 0;
}

uint64_t FileAssembly::conflicts() const {
    uint64_t n = manifests_.size() > 1 ? manifests_.size() - 1 : 0;
    for (const auto &[key, versions] : frames_) n += versions.size() - 1;
    return n + refused_;
}

std::optional<std::vector<Bytes>> FileAssembly::decode_group(uint32_t g,
                                                             const Chosen &chosen) const {
    const uint32_t k = geo_.group_size(g);
    // Data rows may be short (the file's last block): the code sees them
    // padded with zeros to the symbol size.
    std::vector<Bytes> padded;
    padded.reserve(fileframes::max_group_rows);  // pointers into it stay valid
    std::vector<std::pair<int, const Bytes *>> rows;
    // Walks the chosen rows in row order and stops at k, so data rows are preferred to repair
    // rows: with k = 3 and rows 0, 2, 3 and 5 chosen, row 5 is not used.
    for (auto it = chosen.lower_bound({g, 0}); it != chosen.end() && it->first.first == g; ++it) {
        if (!it->second) continue;
        const Bytes *b = it->second;
        if (b->size() != geo_.symbol()) {
            padded.push_back(*b);
            padded.back().resize(geo_.symbol(), 0);
            b = &padded.back();
        }
        rows.emplace_back(static_cast<int>(it->first.second), b);
        if (rows.size() == k) break;
    }
    if (rows.size() < k) return std::nullopt;
    ++group_decodes_;
    return erasure::decode(static_cast<int>(k), rows);
}

const FileAssembly::GroupDecodings &FileAssembly::decodings(uint32_t g) const {
    if (const auto it = decoded_.find(g); it != decoded_.end()) return it->second;
    Chosen chosen;
    std::vector<std::pair<uint32_t, uint32_t>> disputed;
    for (auto it = frames_.lower_bound({g, 0}); it != frames_.end() && it->first.first == g; ++it) {
        chosen[it->first] = &it->second[0];
        if (it->second.size() > 1) disputed.push_back(it->first);
    }
    GroupDecodings d;
    // All zeros leaves every disputed row out, so the first try rests on undisputed rows alone.
    // Three rows with two versions each give 3 * 3 * 3 = 27 choices, within the limit; a fourth
    // makes 81 and the search may be cut.
    std::vector<std::size_t> choice(disputed.size(), 0);
    const auto radix = [&](std::size_t i) { return frames_.at(disputed[i]).size(); };
    for (int step = 0;; ++step) {
        // Reached only while another choice remains, so cut is not set when the last choice
        // allowed was also the last there is.
        if (step == max_group_choices || d.ways.size() == max_group_decodings) {
            d.cut = true;
            break;
        }
        for (std::size_t i = 0; i < disputed.size(); ++i)
            chosen[disputed[i]] =
                choice[i] == 0 ? nullptr : &frames_.at(disputed[i])[choice[i] - 1];
        // Choices that differ only in rows beyond the first k decode alike; keeping one copy saves
        // complete() from hashing the same content twice.
        if (auto way = decode_group(g, chosen);
            way && std::find(d.ways.begin(), d.ways.end(), *way) == d.ways.end())
            d.ways.push_back(std::move(*way));
        if (!next_choice(choice, radix)) break;
    }
    // Elements of a map stay put as others are inserted, so complete() can hold pointers to
    // several groups.
    return decoded_.emplace(g, std::move(d)).first->second;
}

Bytes FileAssembly::assemble(const std::vector<const GroupDecodings *> &groups,
                             const std::vector<std::size_t> &way) const {
    Bytes content;
    content.reserve(geo_.length);
    // With 3 groups, block 7 is row 2 of group 1. size_of() cuts off the zero padding of a short
    // last block.
    for (uint32_t n = 0; n < geo_.blocks(); ++n) {
        const uint32_t g = n % geo_.groups;
        const Bytes &b = groups[g]->ways[way[g]][n / geo_.groups];
        content.insert(content.end(), b.begin(),
                       b.begin() + static_cast<std::ptrdiff_t>(geo_.size_of(n)));
    }
    return content;
}

// Each group is decoded in every way its alternatives allow (bounded), once
// until a frame of it arrives; the ways of the groups are then combined
// until one proves a manifest, within a budget of attempts and bytes.
std::optional<Delivered> FileAssembly::complete() const {
    search_cut_ = false;
    if (!enough() || manifests_.empty()) return std::nullopt;
    std::vector<const GroupDecodings *> groups(geo_.groups);
    std::vector<uint32_t> varied;  // groups that decode more than one way
    for (uint32_t g = 0; g < geo_.groups; ++g) {
        groups[g] = &decodings(g);
        search_cut_ = search_cut_ || groups[g]->cut;
        if (groups[g]->ways.empty()) return std::nullopt;
        if (groups[g]->ways.size() > 1) varied.push_back(g);
    }
    // A 10 MiB file gets 64 / 10 = 6 attempts, one of 1 MiB or less gets 64, and one beyond 64 MiB
    // still gets 1. Length 0 counts as 1 to avoid dividing by zero.
    const uint64_t length = std::max<uint64_t>(geo_.length, 1);
    const auto attempts = static_cast<int>(
        std::clamp<uint64_t>(max_bytes_tried / length, 1, static_cast<uint64_t>(max_attempts)));
    std::vector<std::size_t> way(geo_.groups, 0), choice(varied.size(), 0);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        for (std::size_t i = 0; i < varied.size(); ++i) way[varied[i]] = choice[i];
        Bytes content = assemble(groups, way);
        for (const auto &m : manifests_)
            if (fileframes::file_hash(content, m.name) == m.hash)
                return Delivered{std::move(content), m};
        // Digits run up to the radix inclusive and 0 is a real way here, hence size() - 1.
        if (!next_choice(choice, [&](std::size_t i) { return groups[varied[i]]->ways.size() - 1; }))
            return std::nullopt;
    }
    // The attempts ran out with combinations left; having tried them all returns above.
    search_cut_ = true;
    return std::nullopt;
}

fileframes::Request FileAssembly::request() const {
    fileframes::Request r;
    // One first row for all groups that need repair, above every row held,
    // so that consecutive groups share one entry.
    uint32_t first = 0;
    // Starting at the group size keeps repair requests clear of data rows. If row 12 is the
    // highest held in any incomplete group of 10, those groups ask for rows from 13 on.
    for (uint32_t g = 0; g < geo_.groups; ++g) {
        if (needed(g) == 0) continue;
        first = std::max(first, geo_.group_size(g));
        for (auto it = frames_.lower_bound({g, 0}); it != frames_.end() && it->first.first == g;
             ++it)
            first = std::max(first, it->first.second + 1);
    }
    for (uint32_t g = 0; g < geo_.groups; ++g) {
        const uint32_t need = needed(g);
        if (need == 0) continue;
        if (first + need <= fileframes::max_group_rows) {
            auto &reps = r.repairs;
            if (!reps.empty() && reps.back().last_group + 1u == g && reps.back().count == need &&
                reps.back().first_row == first)
                reps.back().last_group = static_cast<uint16_t>(g);
            else
                reps.push_back({static_cast<uint16_t>(g), static_cast<uint16_t>(g), need, first});
            continue;
        }
        // No fresh rows left above what is held: ask for the data blocks.
        for (uint32_t row = 0; row < geo_.group_size(g); ++row)
            if (!frames_.contains({g, row})) r.blocks.push_back(geo_.block_number(g, row));
    }
    std::sort(r.blocks.begin(), r.blocks.end());
    return r;
}

Bytes FileAssembly::prefix() const {
    Chosen chosen;
    for (const auto &[key, versions] : frames_) chosen[key] = &versions[0];
    std::map<uint32_t, std::optional<std::vector<Bytes>>> decoded;
    Bytes out;
    for (uint32_t n = 0; n < geo_.blocks(); ++n) {
        const uint32_t g = n % geo_.groups, row = n / geo_.groups;
        if (const auto it = frames_.find({g, row}); it != frames_.end()) {
            const Bytes &b = it->second[0];
            out.insert(out.end(), b.begin(), b.end());
            continue;
        }
        if (!decoded.contains(g))
            decoded[g] = needed(g) == 0 ? decode_group(g, chosen) : std::nullopt;
        // Stops at the first gap, since anything appended after it would land at the wrong offset.
        if (!decoded[g]) break;
        const Bytes &b = (*decoded[g])[row];
        out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(geo_.size_of(n)));
    }
    return out;
}

FileAssembly &Reassembly::reception(FileId id, const Geometry &geo) {
    return receptions_.try_emplace(Key{id, geo}, id, geo).first->second;
}

FileAssembly &Reassembly::touch(const Key &k) {
    last_added_[k] = ++additions_;
    return reception(k.first, k.second);
}

// k must not refer to a key stored in receptions_, as the second erase still reads it; make_room()
// passes copies.
void Reassembly::erase(const Key &k) {
    receptions_.erase(k);
    last_added_.erase(k);
}

std::vector<Dropped> Reassembly::make_room(const Key *spare) {
    uint64_t bytes = 0;
    for (const auto &[key, r] : receptions_) bytes += r.bytes_held();
    if (receptions_.size() <= limits_.receptions && bytes <= limits_.bytes) return {};
    // Those no manifest names first, then the longest idle.
    std::vector<std::pair<std::pair<bool, uint64_t>, Key>> order;
    // spare, the reception just added to, is not a candidate, which keeps the pointer that add()
    // returns valid. false sorts before true, so those without a manifest come first.
    for (const auto &[key, r] : receptions_)
        if (!spare || key != *spare)
            order.push_back({{!r.manifests().empty(), last_added_[key]}, key});
    std::sort(order.begin(), order.end());
    std::vector<Dropped> dropped;
    for (const auto &[rank, key] : order) {
        if (receptions_.size() <= limits_.receptions && bytes <= limits_.bytes) break;
        const FileAssembly &r = receptions_.at(key);
        dropped.push_back({r.id(), r.geometry(), r.name(), r.received(), r.bytes_held()});
        bytes -= r.bytes_held();
        erase(key);
    }
    return dropped;
}

Reassembly::Result Reassembly::add(std::span<const uint8_t> payload) {
    Result r;
    r.parsed = fileframes::parse(payload);
    if (!r.parsed.frame) {
        ++refused_;
        return r;
    }
    const auto &f = *r.parsed.frame;
    const Key key{f.id, f.geo};
    r.reception = &reception(f.id, f.geo);
    if (f.type == fileframes::type_manifest) {
        r.manifest = true;
        // add_manifest() also gives false when the limit is reached, so that too is reported as a
        // duplicate.
        r.added = r.reception->add_manifest(f.manifest) ? FileAssembly::Added::fresh
                                                        : FileAssembly::Added::duplicate;
    } else {
        r.added = r.reception->add_block(f.group, f.row, f.data);
    }
    // Duplicates do not renew the stamp, so repeating old frames does not make a reception look
    // active. The last test covers a reception that has no stamp yet.
    if (r.added == FileAssembly::Added::fresh || r.added == FileAssembly::Added::alternative ||
        !last_added_.contains(key))
        touch(key);
    r.dropped = make_room(&key);
    return r;
}

Reassembly::Merged Reassembly::merge(std::vector<FileAssembly> earlier) {
    Merged out;
    for (auto &r : earlier) {
        // Stamps follow the order given, so the first becomes the longest idle. Blocks and
        // manifests go in by the same methods as those from the air, so duplicates and
        // alternatives are sorted out alike.
        auto &mine = touch({r.id(), r.geometry()});
        for (const auto &m : r.manifests()) mine.add_manifest(m);
        for (const auto &[key, versions] : r.frames())
            for (const auto &v : versions) mine.add_block(key.first, key.second, v);
        // Run after each one to bound memory, with no spare: even the reception just merged may
        // go.
        auto dropped = make_room(nullptr);
        out.dropped.insert(out.dropped.end(), dropped.begin(), dropped.end());
    }
    for (auto &[key, r] : receptions_) out.held.push_back(&r);
    return out;
}

// In key order; each pointer holds until its reception is erased.
std::vector<const FileAssembly *> Reassembly::pending() const {
    std::vector<const FileAssembly *> out;
    for (const auto &[key, r] : receptions_) out.push_back(&r);
    return out;
}

std::string dropped_line(const Dropped &d) {
    const std::string name = fileframes::safe_name(d.name);
    return "dropped the incomplete reception of " +
           (name.empty() ? "file " + fileframes::hex(d.id)
                         : "'" + escape_controls(name) + "' (id " + fileframes::hex(d.id) + ")") +
           ", " + std::to_string(d.frames) + " frames, " + std::to_string(d.bytes) +
           " bytes: at most " + std::to_string(max_receptions) + " receptions and " +
           std::to_string(max_bytes_held >> 20) +
           " MiB are kept, those without a manifest and the longest idle go first";
}

}  // namespace chorus::reassembly
