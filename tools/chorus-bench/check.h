// The quick bench that CI runs: a few points of the full plan, each judged
// against a pass band with a floor and a ceiling. A result above the ceiling
// fails as well as one below the floor: a change in performance either way is
// then noticed and the band moved on purpose.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "sweep.h"

namespace chorus::bench {

struct CheckResult {
    std::string name;
    double value;
    double floor;
    double ceiling;
    bool pass() const { return value >= floor && value <= ceiling; }
};

// Judges the results of quick_plan(), in its order.
std::vector<CheckResult> judge_quick(std::span<const Measured> results);

}  // namespace chorus::bench
