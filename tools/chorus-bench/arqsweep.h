// Net throughput of ARQ sessions against the best one-way sending at a
// fixed setting, through the real plug-in and the channel simulator, in
// memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/channel.h"
#include "modem/plugin.h"

namespace chorus::bench {

struct ArqPoint {
    Fading fading = Fading::none;
    double snr_db = 0;
};

struct ArqMeasured {
    ArqPoint point;
    std::size_t bytes = 0;
    // ARQ, over `sessions` sessions on channels of different seeds: how
    // many completed the file, their mean seconds from the call to the
    // disconnect and from the first burst to the answer that confirmed the
    // file, the slowest one's net bit/s, and their bursts and settings
    // altogether.
    unsigned sessions = 0, completed = 0;
    bool arq_complete = false;  // every session completed
    double arq_session_s = 0;
    double arq_file_s = 0;
    double slowest_bps = 0;
    unsigned bursts = 0, repair_bursts = 0;
    std::map<std::string, unsigned> rungs;
    std::string settings() const;
    std::string log;  // both stations' logs, with the session's seconds
    // One way: the best setting in hindsight, the one of highest net
    // throughput among those that completed the file in one sending on
    // every channel seed; empty when none did. Its air time with the gaps.
    std::string oneway_setting;
    double oneway_s = 0;
    bool oneway_complete() const { return !oneway_setting.empty(); }
    double arq_bps() const {
        return arq_complete ? 8.0 * static_cast<double>(bytes) / arq_session_s : 0;
    }
    double oneway_bps() const {
        return oneway_complete() ? 8.0 * static_cast<double>(bytes) / oneway_s : 0;
    }
    // ARQ's net throughput over the best one-way setting's.
    double ratio() const { return oneway_complete() ? arq_bps() / oneway_bps() : 0; }
};

std::vector<ArqPoint> arq_plan();
// with_one_way: also search the best one-way setting of every point.
std::vector<ArqMeasured> run_arq(const Plugin &plugin, const std::vector<ArqPoint> &plan,
                                 std::size_t bytes, unsigned threads, uint64_t seed,
                                 bool with_one_way = true);
void write_arq_csv(std::ostream &out, const std::vector<ArqMeasured> &m);
std::string arq_table(const std::vector<ArqMeasured> &m);

}  // namespace chorus::bench
