#include "delivery/reassembly.h"

#include <algorithm>

#include "delivery/erasure.h"

namespace chorus::reassembly {

namespace {

using Chosen = std::map<std::pair<uint32_t, uint32_t>, const Bytes *>;

}  // namespace

FileAssembly::Added FileAssembly::add_block(uint32_t group, uint32_t row,
                                            std::span<const uint8_t> data) {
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
    if (versions.size() > 1) return Added::alternative;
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
    return erasure::decode(static_cast<int>(k), rows);
}

std::optional<Delivered> FileAssembly::complete() const {
    if (!enough() || manifests_.empty()) return std::nullopt;
    // Rows with alternatives; each may be left out (when its group can
    // spare it) or taken in any of its versions.
    std::vector<std::pair<uint32_t, uint32_t>> disputed;
    Chosen chosen;
    for (const auto &[key, versions] : frames_) {
        chosen[key] = &versions[0];
        if (versions.size() > 1) disputed.push_back(key);
    }
    std::map<uint32_t, std::vector<Bytes>> settled;  // groups without disputes, decoded once
    std::vector<std::size_t> choice(disputed.size(), 0);
    int attempts = 0;
    for (long step = 0; step < 16 * max_attempts && attempts < max_attempts; ++step) {
        for (std::size_t i = 0; i < disputed.size(); ++i) {
            const auto &versions = frames_.at(disputed[i]);
            chosen[disputed[i]] = choice[i] == 0 ? nullptr : &versions[choice[i] - 1];
        }
        bool ok = true;
        std::vector<const std::vector<Bytes> *> groups(geo_.groups, nullptr);
        std::map<uint32_t, std::vector<Bytes>> trial;
        for (uint32_t g = 0; g < geo_.groups && ok; ++g) {
            const bool has_dispute = std::any_of(disputed.begin(), disputed.end(),
                                                 [g](const auto &d) { return d.first == g; });
            if (!has_dispute && settled.contains(g)) {
                groups[g] = &settled[g];
                continue;
            }
            auto decoded = decode_group(g, chosen);
            if (!decoded) {
                ok = false;
                break;
            }
            auto &slot = has_dispute ? trial[g] : settled[g];
            slot = std::move(*decoded);
            groups[g] = &slot;
        }
        if (ok) {
            ++attempts;
            Bytes content;
            content.reserve(geo_.length);
            for (uint32_t n = 0; n < geo_.blocks(); ++n) {
                const Bytes &b = (*groups[n % geo_.groups])[n / geo_.groups];
                content.insert(content.end(), b.begin(),
                               b.begin() + static_cast<std::ptrdiff_t>(geo_.size_of(n)));
            }
            for (const auto &m : manifests_)
                if (fileframes::file_hash(content, m.name) == m.hash)
                    return Delivered{std::move(content), m};
        }
        // Next combination, mixed radix.
        std::size_t i = 0;
        for (; i < disputed.size(); ++i) {
            if (++choice[i] <= frames_.at(disputed[i]).size()) break;
            choice[i] = 0;
        }
        if (i == disputed.size()) break;
    }
    return std::nullopt;
}

fileframes::Request FileAssembly::request() const {
    fileframes::Request r;
    // One first row for all groups that need repair, above every row held,
    // so that consecutive groups share one entry.
    uint32_t first = 0;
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
        if (!decoded[g]) break;
        const Bytes &b = (*decoded[g])[row];
        out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(geo_.size_of(n)));
    }
    return out;
}

FileAssembly &Reassembly::reception(FileId id, const Geometry &geo) {
    return receptions_.try_emplace(Key{id, geo}, id, geo).first->second;
}

Reassembly::Result Reassembly::add(std::span<const uint8_t> payload) {
    Result r;
    r.parsed = fileframes::parse(payload);
    if (!r.parsed.frame) {
        ++refused_;
        return r;
    }
    const auto &f = *r.parsed.frame;
    r.reception = &reception(f.id, f.geo);
    if (f.type == fileframes::type_manifest) {
        r.manifest = true;
        r.added = r.reception->add_manifest(f.manifest) ? FileAssembly::Added::fresh
                                                        : FileAssembly::Added::duplicate;
    } else {
        r.added = r.reception->add_block(f.group, f.row, f.data);
    }
    return r;
}

std::vector<FileAssembly *> Reassembly::merge(std::vector<FileAssembly> earlier) {
    for (auto &r : earlier) {
        auto &mine = reception(r.id(), r.geometry());
        for (const auto &m : r.manifests()) mine.add_manifest(m);
        for (const auto &[key, versions] : r.frames())
            for (const auto &v : versions) mine.add_block(key.first, key.second, v);
    }
    std::vector<FileAssembly *> all;
    for (auto &[key, r] : receptions_) all.push_back(&r);
    return all;
}

std::vector<const FileAssembly *> Reassembly::pending() const {
    std::vector<const FileAssembly *> out;
    for (const auto &[key, r] : receptions_) out.push_back(&r);
    return out;
}

}  // namespace chorus::reassembly
