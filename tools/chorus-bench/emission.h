// The occupied bandwidth and spurs of what chorus sends, against what the
// plug-in alone makes: one row per sample rate and setting.
#ifndef CHORUS_BENCH_EMISSION_H
#define CHORUS_BENCH_EMISSION_H

#include <string>

#include "modem/plugin.h"

namespace chorus::bench {

// A Markdown table, measured on a few transmissions of each setting.
std::string emission_table(const Plugin &plugin);

}  // namespace chorus::bench

#endif
