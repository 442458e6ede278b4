// Reproducible file contents for the file-frame, reassembly and state tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}
