// Two stations with the real plug-in at both ends and the channel
// simulator between them, in memory.
#include "arq/arqsim.h"

#include <gtest/gtest.h>

#include <string>

#include "arq/arqcaller.h"
#include "arq/arqladder.h"
#include "arq/arqlistener.h"
#include "arq/arqtransceiver.h"
#include "support/randombytes.h"

namespace chorus::arq {
namespace {

// Runs one whole exchange: the caller sends a 1500-byte file through the noisy channel, then the
// test compares the stored bytes, reads the listener's S/N figure out of the shared log and checks
// that neither end refused a frame.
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
                                               // Copied out because the assembly and its content
                                               // reach the handler only as const references, while
                                               // the comparison happens after the simulation has
                                               // ended.
                                               got = d.content;
                                               return std::optional(d.manifest.name);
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
    // Calling random_bytes again with the same size and seed, 1500 and 9, rebuilds the file that
    // was sent, so no copy of it is kept.
    EXPECT_EQ(got, random_bytes(1500, 9));
    // The listener measured the caller's S/N in 3000 Hz near the channel's
    // 20 dB (the figure its setting choice rests on).
    const auto at = log.find("B: first burst at ");
    ASSERT_NE(at, std::string::npos) << log;
    const auto snr = log.find("(S/N ", at);
    ASSERT_NE(snr, std::string::npos) << log;
    // The marker "(S/N " is five characters long, so the number starts at snr + 5; stod stops at
    // the first character that cannot belong to it. Readings from 18.5 to 21.5 dB pass.
    EXPECT_NEAR(std::stod(log.substr(snr + 5)), 20.0, 1.5) << log;
    EXPECT_EQ(caller.refused().total() + listener.refused().total(), 0u);
}

// Every receiver of the ladder hears a transmission, some of another
// setting, at moments of their own: a display is told of one carrier.
TEST(ArqTransceiver, ReceiversTellOfOneCarrierOnceWhateverItsSetting) {
    const Plugin plugin(CHORUS_LIBRARY_PATH);
    const unsigned rate = 48000;
    std::vector<std::string> told;
    Transceiver sender(plugin, rate, rate, {});
    Transceiver heard(plugin, rate, rate,
                      {.frame = nullptr,
                       .heard = nullptr,
                       .event = [&told](Receiver::Event e, const ReceptionReport &r) {
                           told.push_back(e == Receiver::Event::found    ? "found"
                                          : e == Receiver::Event::locked ? "locked"
                                          : e == Receiver::Event::lost
                                              ? "lost, " + std::to_string(r.frames_good) + " frames"
                                              : "timeout");
                       }});
    const Transmission two_frames{0, {random_bytes(60, 1), random_bytes(60, 2)}};
    for (const uint8_t rung :
         {control_rung, start_rung(), static_cast<uint8_t>(ladder().size() - 1)}) {
        // Only the notes are cleared. The same heard transceiver serves all three rungs, so a
        // carrier still held from the previous pass would spoil the next sequence.
        told.clear();
        std::vector<int16_t> audio(rate / 2, 0);
        Transmission t = two_frames;
        t.rung = rung;
        sender.transmitter(rung).transmit(Transceiver::stream(t),
                                          [&audio](std::span<const int16_t> s) {
                                              audio.insert(audio.end(), s.begin(), s.end());
                                          });
        // Four seconds of silence, 192000 samples at 48000, give the receivers time to report the
        // carrier lost; nothing else tells them that the audio has ended.
        audio.resize(audio.size() + 4 * rate, 0);
        // In blocks, as a sound card gives them.
        for (std::size_t i = 0; i < audio.size(); i += 1024)
            heard.feed(std::span(audio).subspan(i, std::min<std::size_t>(1024, audio.size() - i)));
        // Comparing the whole list catches repeats as well as omissions: a second "found" from
        // another receiver fails, and so does a count other than two good frames.
        EXPECT_EQ(told, (std::vector<std::string>{"found", "locked", "lost, 2 frames"}))
            << ladder()[rung].name;
    }
}

}  // namespace
}  // namespace chorus::arq
