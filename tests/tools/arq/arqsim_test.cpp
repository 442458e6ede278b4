// Two stations with the real plug-in at both ends and the channel
// simulator between them, in memory.
#include "arq/arqsim.h"

#include <gtest/gtest.h>

#include "arq/arqcaller.h"
#include "arq/arqladder.h"
#include "arq/arqlistener.h"
#include "support/randombytes.h"

namespace chorus::arq {
namespace {

TEST(ArqSimulation, AFileCrossesTheRealModemsBothWays) {
    const Plugin plugin(CHORUS_LIBRARY_PATH);
    std::string log;
    CallerOptions cc;
    cc.call = "N0CALL";
    cc.to = "W1AW";
    ListenerOptions lc;
    lc.call = "W1AW";
    Caller caller(cc, {{"note.bin", random_bytes(1500, 9)}},
                  [&log](const std::string &l) { log += "A: " + l + "\n"; });
    std::vector<uint8_t> got;
    Listener listener(lc,
                      ListenerHandlers{.store =
                                           [&got](const reassembly::FileAssembly &,
                                                  const reassembly::Delivered &d) {
                                               got = d.content;
                                               return true;
                                           },
                                       .keep = nullptr},
                      [&log](const std::string &l) { log += "B: " + l + "\n"; });
    SimulatedAirOptions air;
    air.channel.snr_db = 20;
    air.channel.seed = 3;
    air.limit = 300;
    air.rate = 48000;
    caller.start(0);
    const auto r = simulate(plugin, caller, listener, air,
                            [&] { return caller.finished() && listener.sessions_ended() > 0; });
    ASSERT_TRUE(r.done) << log;
    ASSERT_TRUE(caller.succeeded()) << log;
    EXPECT_EQ(got, random_bytes(1500, 9));
    // Each answer was heard with a measured S/N near the channel's.
    EXPECT_NE(log.find("S/N 2"), std::string::npos) << log;
    EXPECT_EQ(caller.refused().total() + listener.refused().total(), 0u);
}

}  // namespace
}  // namespace chorus::arq
