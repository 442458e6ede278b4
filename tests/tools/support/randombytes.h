// Reproducible file contents for the file-frame, reassembly and state tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// The next n bytes of rng, for tests that draw several blocks in turn.
inline std::vector<uint8_t> random_bytes(std::size_t n, std::mt19937 &rng) {
    std::vector<uint8_t> b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

inline std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    return random_bytes(n, rng);
}
