// Carving one fuzzer input into the pieces a target needs: numbers for
// settings first, then whatever is left as the stream under test.
#ifndef CHORUS_TESTS_FUZZ_FUZZINPUT_H
#define CHORUS_TESTS_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzz {

class Input {
public:
    Input(const uint8_t *data, std::size_t size) : rest_(data, size) {}

    // A number from the next n bytes (little-endian); 0 once input runs out.
    uint32_t take(std::size_t n) {
        uint32_t v = 0;
        for (std::size_t i = 0; i < n && !rest_.empty(); ++i) {
            v |= static_cast<uint32_t>(rest_[0]) << (8 * i);
            rest_ = rest_.subspan(1);
        }
        return v;
    }
    // Up to n bytes.
    std::span<const uint8_t> bytes(std::size_t n) {
        const auto got = rest_.first(n < rest_.size() ? n : rest_.size());
        rest_ = rest_.subspan(got.size());
        return got;
    }
    std::span<const uint8_t> rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

private:
    std::span<const uint8_t> rest_;
};

}  // namespace fuzz

// libFuzzer stops at the first failed check and keeps the input.
#define FUZZ_CHECK(cond)               \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

#endif
