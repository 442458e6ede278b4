/*
 * Computes repair blocks for a group of data blocks and rebuilds lost data blocks from them. Both
 * directions come down to one step, apply(), which multiplies rows of coefficients with a list of
 * blocks. encode takes those rows straight from the generator; decode inverts the generator rows
 * that arrived and uses only the inverse's rows for the lost blocks. Both ends build the same
 * matrix for a given k, so a row number and k are enough to identify a block.
 */
#include "delivery/erasure.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <stdexcept>

namespace chorus::erasure {

namespace {

// Rows of the k-column Cauchy generator: row r < k is the unit row r.
std::vector<uint8_t> generator(int k) {
    // All 255 rows are made, each k bytes long, so row r starts at byte r * k: for k = 3, row 5 is
    // bytes 15 to 17.
    std::vector<uint8_t> m(static_cast<std::size_t>(max_rows) * static_cast<std::size_t>(k));
    gf_gen_cauchy1_matrix(m.data(), max_rows, k);
    return m;
}

// out[i] = sum over j of coefficients[i][j] * in[j], byte by byte.
void apply(int k, const std::vector<uint8_t> &coefficients, std::vector<uint8_t *> &in,
           std::vector<uint8_t *> &out, std::size_t length) {
    const int rows = static_cast<int>(out.size());
    if (rows == 0 || length == 0) return;
    // ISA-L expands each coefficient into a 32-byte lookup table, so 10 inputs and 3 outputs take
    // 960 bytes.
    std::vector<uint8_t> tables(32 * static_cast<std::size_t>(k) * static_cast<std::size_t>(rows));
    ec_init_tables(k, rows, const_cast<uint8_t *>(coefficients.data()), tables.data());
    ec_encode_data(static_cast<int>(length), k, rows, tables.data(), in.data(), out.data());
}

}  // namespace

std::vector<Block> encode(const std::vector<Block> &data, const std::vector<int> &rows) {
    const int k = static_cast<int>(data.size());
    if (k < 1 || k >= max_rows) throw std::invalid_argument("erasure: 1..254 data blocks");
    const std::size_t length = data[0].size();
    for (const auto &b : data)
        if (b.size() != length) throw std::invalid_argument("erasure: blocks of unequal length");
    for (int r : rows)
        if (r < k || r >= max_rows) throw std::invalid_argument("erasure: repair row out of range");
    const auto g = generator(k);
    std::vector<uint8_t> coefficients;
    for (int r : rows)
        coefficients.insert(coefficients.end(), g.begin() + r * k, g.begin() + (r + 1) * k);
    // Result i belongs to rows[i], in the order asked, so a caller can pair the two by index.
    std::vector<Block> out(rows.size(), Block(length));
    std::vector<uint8_t *> in;
    for (const auto &b : data) in.push_back(const_cast<uint8_t *>(b.data()));
    std::vector<uint8_t *> outp;
    for (auto &b : out) outp.push_back(b.data());
    apply(k, coefficients, in, outp, length);
    return out;
}

std::optional<std::vector<Block>> decode(
    int k, const std::vector<std::pair<int, const Block *>> &received) {
    if (k < 1 || k >= max_rows) return std::nullopt;
    // The first block of each row, data rows first: they need no arithmetic.
    std::vector<std::pair<int, const Block *>> use;
    for (const auto &[row, block] : received) {
        if (row < 0 || row >= max_rows || !block) return std::nullopt;
        const auto this_row = row;  // clang 14 cannot capture a structured binding
        if (std::none_of(use.begin(), use.end(),
                         [this_row](const auto &u) { return u.first == this_row; }))
            use.emplace_back(row, block);
    }
    if (static_cast<int>(use.size()) < k) return std::nullopt;
    // Sorting puts data rows first, so the cut to k keeps as many of them as there are. With k = 3
    // and rows 4, 0, 3, 2 received, rows 0, 2 and 3 stay and only data block 1 is rebuilt.
    std::stable_sort(use.begin(), use.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    use.resize(static_cast<std::size_t>(k));
    const std::size_t length = use[0].second->size();
    for (const auto &u : use)
        if (u.second->size() != length) return std::nullopt;

    std::vector<Block> data(static_cast<std::size_t>(k));
    std::vector<int> lost;
    for (int r = 0; r < k; ++r) {
        const auto hit =
            std::find_if(use.begin(), use.end(), [r](const auto &u) { return u.first == r; });
        if (hit != use.end())
            data[static_cast<std::size_t>(r)] = *hit->second;
        else
            lost.push_back(r);
    }
    if (lost.empty()) return data;

    // Invert the generator rows that arrived; the inverse's rows for the lost
    // data blocks rebuild them from the blocks that arrived.
    const auto g = generator(k);
    const auto kk = static_cast<std::size_t>(k);
    // Row i of sub is the generator row of use[i], so the inverse's columns follow the order of
    // use; the input pointers below must be listed in that same order.
    std::vector<uint8_t> sub(kk * kk), inverse(kk * kk);
    for (std::size_t i = 0; i < kk; ++i)
        std::copy_n(g.begin() + use[i].first * k, k,
                    sub.begin() + static_cast<std::ptrdiff_t>(i * kk));
    if (gf_invert_matrix(sub.data(), inverse.data(), k) != 0) return std::nullopt;
    std::vector<uint8_t> coefficients;
    for (int r : lost)
        coefficients.insert(coefficients.end(), inverse.begin() + r * k,
                            inverse.begin() + (r + 1) * k);
    std::vector<uint8_t *> in;
    for (const auto &u : use) in.push_back(const_cast<uint8_t *>(u.second->data()));
    std::vector<uint8_t *> out;
    for (int r : lost) {
        // data already has its k elements, so the buffers sized here keep their addresses until
        // apply() fills them.
        data[static_cast<std::size_t>(r)].assign(length, 0);
        out.push_back(data[static_cast<std::size_t>(r)].data());
    }
    apply(k, coefficients, in, out, length);
    return data;
}

}  // namespace chorus::erasure
