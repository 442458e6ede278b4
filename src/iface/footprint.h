// Instance sizes for the benchmarks, which see the plug-in through its
// header and this alone, not through its records.
#pragma once

#include <cstddef>

std::size_t modstatebytes();
std::size_t demodstatebytes();
