// The tuning aid on the terminal: one line, redrawn in place, with the band
// as a character-cell spectrum (tone columns coloured, the tune tones'
// brighter, green where the receiver hears them), the receiver's state, its
// offset and the input level. Anything else written to standard error
// scrolls above it.
#ifndef CHORUS_TOOLS_TUNINGLINE_H
#define CHORUS_TOOLS_TUNINGLINE_H

#include <mutex>
#include <string>
#include <thread>

#include "audio/audiolevel.h"
#include "session/stationobserver.h"
#include "station/spectrum.h"

namespace chorus {

struct TuningView {
    std::string state = "searching";
    double offset_hz = 0;
    bool heard = false;  // the offset is the receiver's (tune tones found or locked)
    double level_dbfs = AudioLevel::silence_dbfs;
    bool clipping = false;
};

// The line for a spectrum, without cursor movement. columns is the band's
// width in cells; colour adds ANSI colours, utf8 uses block characters
// (else " .:-=+*#").
std::string render_tuning(const SpectrumLine &line, double bin_hz, const ToneGrid &grid,
                          const TuningView &view, std::size_t columns, bool colour, bool utf8);

// Keeps one status line at the bottom of the terminal on standard error:
// the process's standard error goes through a pipe whose reader clears the
// line, writes the text and draws the line again. Restores standard error
// when destroyed.
class TerminalStatus {
public:
    TerminalStatus();
    ~TerminalStatus();
    TerminalStatus(const TerminalStatus &) = delete;
    TerminalStatus &operator=(const TerminalStatus &) = delete;
    void set(const std::string &line);

private:
    void pump();
    void put(const std::string &s) const;

    int terminal_ = -1;  // the real standard error
    int pipe_read_ = -1;
    std::mutex mutex_;
    std::string status_;
    bool at_line_start_ = true;
    bool shown_ = false;
    std::thread reader_;
};

class TuningLine final : public StationObserver {
public:
    TuningLine(unsigned rate, const ModemSettings &rx);
    void audio(std::span<const int16_t> samples) override;
    void receiver(Receiver::Event e, const ReceptionReport &report) override;

private:
    Spectrum spectrum_;
    ToneGrid grid_;
    LevelMeter meter_;
    TuningView view_;
    bool utf8_;
    TerminalStatus terminal_;
};

}  // namespace chorus

#endif
