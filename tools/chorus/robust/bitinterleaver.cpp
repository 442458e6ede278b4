#include "robust/bitinterleaver.h"

#include <cmath>
#include <numeric>
#include <stdexcept>

namespace chorus {

namespace {

// 1 / golden ratio: the stride whose multiples spread most evenly.
constexpr double inverse_golden = 0.6180339887498949;

}  // namespace

BitInterleaver::BitInterleaver(std::size_t n) : n_(n), step_(1) {
    if (n == 0) throw std::invalid_argument("an interleaver needs at least one position");
    if (n < 3) return;
    // The coprime value nearest to n / golden ratio, searched outwards.
    const auto centre =
        static_cast<std::size_t>(std::llround(static_cast<double>(n) * inverse_golden));
    for (std::size_t d = 0; d < n; ++d) {
        for (const std::size_t c : {centre + d, centre - d}) {
            if (c == 0 || c >= n || std::gcd(c, n) != 1) continue;
            step_ = c;
            return;
        }
    }
}

}  // namespace chorus
