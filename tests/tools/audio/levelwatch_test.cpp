// Levels passing through sources and sinks, the transmit level, clipping
// warnings and the progress texts.
// uses: session (the progress lines the watch writes into)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/levelwatch.h"
#include "session/progress.h"

namespace {

using chorus::AudioLevel;

TEST(LevelledSink, LowersTheLevelAndMetersWhatItWrites) {
    chorus::MemorySink memory(8000);
    std::vector<AudioLevel> levels;
    // -6.0206 dB is a factor of 10^(-6.0206/20) = 0.5. The callback holds a reference to levels,
    // which is declared first so that it outlives the sink.
    chorus::LevelledSink sink(memory, -6.0206,
                              [&levels](const AudioLevel &l) { levels.push_back(l); });
    const std::vector<int16_t> tone(1000, 20000);
    // Twelve blocks of 1000 make 1.5 s at 8000 samples a second: a report for the first 8000, then
    // finish() has to deliver the remaining 4000.
    for (int i = 0; i < 12; ++i) sink.write(tone);
    sink.finish();
    ASSERT_EQ(memory.samples().size(), 12000u);
    EXPECT_EQ(memory.samples().front(), 10000);  // half the amplitude
    // One report per second of audio, the rest at the end.
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].samples, 8000u);
    EXPECT_EQ(levels[1].samples, 4000u);
    // The meter sits behind the gain, so the peak is that of 10000, about -10.31 dBFS, and not
    // that of the 20000 passed in.
    EXPECT_NEAR(levels[0].peak_dbfs, 20 * std::log10(10000.0 / 32767), 0.01);
    EXPECT_EQ(sink.clipped(), 0u);

    chorus::MemorySink loud_memory(8000);
    // With no callback the sink must still count clipping, and a gain of 0 dB must leave both
    // extreme values untouched.
    chorus::LevelledSink loud(loud_memory, 0, nullptr);
    loud.write(std::vector<int16_t>{32767, -32768, 0});
    loud.finish();
    EXPECT_EQ(loud.clipped(), 2u);
    EXPECT_EQ(loud_memory.samples(), (std::vector<int16_t>{32767, -32768, 0}));
}

TEST(MeteredSource, ReportsEachSecondAndPassesTheSamplesOn) {
    std::vector<int16_t> audio(20000, 1000);
    audio[100] = 32767;
    chorus::MemorySource memory(audio, 8000);
    std::vector<AudioLevel> levels;
    chorus::MeteredSource source(memory, [&levels](const AudioLevel &l) { levels.push_back(l); });
    // 3000 does not divide 8000, so the end of a second falls inside a read and not between two.
    std::vector<int16_t> buf(3000);
    std::size_t total = 0;
    while (const std::size_t n = source.read(buf.data(), buf.size())) total += n;
    EXPECT_EQ(total, audio.size());
    EXPECT_EQ(source.samples_read(), audio.size());
    // 20000 samples are 2.5 s. The last half second brings no report, as a source has no finish()
    // here to flush it the way the sink does.
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].clipped, 1u);
    EXPECT_EQ(levels[1].clipped, 0u);
}

TEST(ClipWarner, WarnsAtClippingAtMostOnceInTenSeconds) {
    chorus::ClipWarner w(true);
    AudioLevel clipped;
    clipped.clipped = 5;
    const AudioLevel clean;
    EXPECT_FALSE(w.check(clean, 0));
    EXPECT_TRUE(w.check(clipped, 1));
    // Only 4 s have passed since the warning at 1. This suppressed check must not restart the
    // wait, or the one at 11 would be silent too; 11 is exactly ten seconds after 1, so the limit
    // itself already allows a warning.
    EXPECT_FALSE(w.check(clipped, 5));
    EXPECT_TRUE(w.check(clipped, 11));
}

// A sound card's level can be lowered now; a recording's cannot.
TEST(ClipWarner, AdviceFitsTheInput) {
    AudioLevel clipped;
    clipped.clipped = 5;
    // Each input gets its own warner, so neither warning can hold back the other. A first warning
    // is due even at time 0.
    const auto live = chorus::ClipWarner(true).check(clipped, 0);
    const auto file = chorus::ClipWarner(false).check(clipped, 0);
    ASSERT_TRUE(live && file);
    EXPECT_NE(live->find("lower the capture level until none are"), std::string::npos) << *live;
    EXPECT_NE(file->find("recorded at too high a capture level"), std::string::npos) << *file;
    EXPECT_EQ(file->find("lower the capture level"), std::string::npos) << *file;
}

TEST(Progress, TextsShowShareTimesAndNote) {
    EXPECT_EQ(chorus::clock_text(65), "1:05");
    EXPECT_EQ(chorus::clock_text(3723), "1:02:03");
    // 65 of 162 s is 40.1 %, shown as 40. The note follows a semicolon, which disappears with an
    // empty note.
    EXPECT_EQ(chorus::progress_line("sending", 65, 162, 47, "out -12.0 dBFS rms"),
              "sending:  40 % (1:05 of 2:42), 0:47 left; out -12.0 dBFS rms");
    // A total of 0 and a remaining time of -1 stand for unknown, which leaves only the elapsed
    // time.
    EXPECT_EQ(chorus::progress_line("listening", 90, 0, -1, ""), "listening: 1:30");
    const std::string bar = chorus::progress_bar("receiving", 50, 100, 10, "", 60);
    EXPECT_LT(bar.size(), 60u);
    const auto open = bar.find('['), close = bar.find(']');
    ASSERT_NE(close, std::string::npos);
    const std::string cells = bar.substr(open + 1, close - open - 1);
    // At 50 of 100 the filled and empty cells must be equal in number, whatever length the bar
    // gets from the width.
    EXPECT_EQ(std::count(cells.begin(), cells.end(), '#'),
              std::count(cells.begin(), cells.end(), '-'));
    EXPECT_NE(bar.find(" 50 %  0:50 of 1:40  0:10 left"), std::string::npos);
    // A narrow terminal gets a line that fits, never a wrapped one.
    EXPECT_LT(chorus::progress_bar("receiving", 50, 100, 10, "in -20.0 dBFS rms", 30).size(), 30u);
}

}  // namespace
