/*
 * Shows a live tuning line on the terminal while the receiver runs. Audio feeds a level meter and
 * a spectrum; each finished spectrum line is turned into text by render_tuning and handed to
 * TerminalStatus. Receiver events only change view_, so they become visible with the next spectrum
 * line. view_ has no lock, so audio() and receiver() must not run at the same time. TerminalStatus
 * does have two threads, the caller of set() and the pipe reader, which share the status text and
 * its flags under mutex_.
 */
#include "station/tuningline.h"
#include "base/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace chorus {

namespace {

constexpr std::size_t band_columns = 48;
constexpr double margin_hz = 150;     // shown beside the band, to see a signal off it
constexpr float shown_range_db = 40;  // from the noise floor to a full cell

// Strings, not characters, because each block takes several bytes in UTF-8. In both tables a
// higher index is a fuller cell and index 0 is blank.
constexpr std::array<const char *, 9> blocks = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
constexpr std::string_view ascii_levels = " .:-=+*#";

const char *tone_colour(bool tune) {
    return tune ? "\x1b[33;1m" : "\x1b[36m";
}

// The first of these variables that is set and not empty decides, in the locale's own order of
// precedence: LC_ALL=C with LANG=en_US.UTF-8 gives false.
bool terminal_speaks_utf8() {
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *v = std::getenv(var);
        if (v && *v) {
            std::string s(v);
            std::transform(s.begin(), s.end(), s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
        }
    }
    return false;
}

}  // namespace

std::string render_tuning(const SpectrumLine &line, double bin_hz, const ToneGrid &grid,
                          const TuningView &view, std::size_t columns, bool colour, bool utf8) {
    // Kept at 0 or above because bin numbers are computed from it as unsigned values.
    const double lo = std::max(0.0, grid.bottom_hz - margin_hz);
    const double hi = grid.top_hz + margin_hz;
    const double column_hz = (hi - lo) / static_cast<double>(columns);
    // Rounds down, not toward zero, so a frequency just below lo gives -1 and fails the range
    // checks instead of landing in cell 0.
    const auto column_of = [&](double hz) {
        return static_cast<long>(std::floor((hz - lo) / column_hz));
    };
    // The noise floor: a quiet cell (the signal fills most of the cells, the
    // margins beside the band hold the noise).
    std::vector<float> cells(columns, SpectrumOptions::floor_db);
    for (std::size_t c = 0; c < columns; ++c) {
        const auto first =
            static_cast<std::size_t>((lo + column_hz * static_cast<double>(c)) / bin_hz);
        // The last bin is included, so neighbouring cells may share one and a cell narrower than a
        // bin still gets a value. Cells beyond the end of the line keep floor_db.
        const auto last =
            static_cast<std::size_t>((lo + column_hz * static_cast<double>(c + 1)) / bin_hz);
        for (std::size_t b = first; b <= last && b < line.size(); ++b)
            cells[c] = std::max(cells[c], line[b]);
    }
    std::vector<float> sorted = cells;
    // With 48 columns this is 2, so the third quietest cell sets the floor and one odd low cell
    // cannot. columns must be at least 1.
    const std::size_t quiet = columns / 20;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(quiet), sorted.end());
    const float floor = sorted[quiet];

    // Which cells hold a tone, nominal and where heard.
    std::vector<int> tone(columns, -1);  // 0 data tone, 1 tune tone
    std::vector<bool> heard(columns, false);
    for (std::size_t k = 0; k < grid.tone_hz.size(); ++k) {
        const long c = column_of(grid.tone_hz[k]);
        if (c >= 0 && static_cast<std::size_t>(c) < columns)
            tone[static_cast<std::size_t>(c)] = grid.tune[k] ? 1 : 0;
        const long h = column_of(grid.tone_hz[k] + view.offset_hz);
        if (view.heard && h >= 0 && static_cast<std::size_t>(h) < columns)
            heard[static_cast<std::size_t>(h)] = true;
    }

    std::string out = utf8 ? "▕" : "|";
    for (std::size_t c = 0; c < columns; ++c) {
        const double x = std::clamp((cells[c] - floor) / shown_range_db, 0.0f, 1.0f);
        const std::size_t levels = utf8 ? blocks.size() : ascii_levels.size();
        // Rounds to the nearest level. A cell 20 dB above the floor has x = 0.5: with 9 blocks
        // that is 4.5, cut to 4, a half-height block; with 8 ASCII levels it is 4, '='.
        const auto level = std::min(
            levels - 1, static_cast<std::size_t>(x * static_cast<double>(levels - 1) + 0.5));
        const bool coloured = colour && (heard[c] || tone[c] >= 0);
        // A heard tone's green wins over the nominal colour where both fall in one cell.
        if (coloured) out += heard[c] ? "\x1b[32;1m" : tone_colour(tone[c] == 1);
        if (utf8)
            out += blocks[level];
        else
            out += ascii_levels[level];
        if (coloured) out += "\x1b[0m";
    }
    out += utf8 ? "▏" : "|";
    char tail[96];
    // Both forms have the same width, so the input level after them does not jump when the offset
    // appears or goes.
    if (view.heard)
        std::snprintf(tail, sizeof tail, " %-9s %+6.1f Hz", view.state.c_str(), view.offset_hz);
    else
        std::snprintf(tail, sizeof tail, " %-9s          ", view.state.c_str());
    out += tail;
    std::snprintf(tail, sizeof tail, "  in %4.0f dBFS%s", view.level_dbfs,
                  view.clipping ? " CLIP" : "");
    out += tail;
    return out;
}

// The order matters: buffered text is flushed to the old standard error, which is then duplicated
// before the pipe replaces it. Closing p[1] leaves standard error as this process's one writer,
// which the destructor relies on to end the reader. The thread starts last, when both descriptors
// it uses are set.
TerminalStatus::TerminalStatus() {
    std::fflush(stderr);
    int p[2];
    terminal_ = dup(STDERR_FILENO);
    if (terminal_ < 0 || pipe2(p, O_CLOEXEC) != 0) throw Error("tuning line: no pipe");
    fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    pipe_read_ = p[0];
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    reader_ = std::thread([this] { pump(); });
}

TerminalStatus::~TerminalStatus() {
    std::fflush(stderr);
    // Standard error back on the terminal closes the pipe's last writer:
    // the reader drains it and ends.
    dup2(terminal_, STDERR_FILENO);
    reader_.join();
    close(pipe_read_);
    // Only after the join, when the reader can no longer draw; that is also why no lock is needed
    // here. terminal_ closes last because put() writes to it.
    if (shown_) put("\r\x1b[K");
    close(terminal_);
}

// Continues after partial writes. Callers hold mutex_, or have joined the reader, so that two
// texts do not mix.
void TerminalStatus::put(const std::string &s) const {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(terminal_, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the terminal is gone: nothing to show it on
        done += static_cast<std::size_t>(n);
    }
}

void TerminalStatus::pump() {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipe_read_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;  // Ctrl-C landed on this thread
        if (n <= 0) return;
        std::lock_guard g(mutex_);
        std::string out = shown_ ? "\r\x1b[K" : "";
        out.append(buf, static_cast<std::size_t>(n));
        // After "abc" without a newline the status stays hidden, since drawing it would break into
        // that line; the read that ends in a newline brings it back.
        at_line_start_ = buf[n - 1] == '\n';
        shown_ = at_line_start_ && !status_.empty();
        if (shown_) out += status_;
        put(out);
    }
}

void TerminalStatus::set(const std::string &line) {
    std::lock_guard g(mutex_);
    status_ = line;
    if (!at_line_start_) return;  // drawn after the line being written ends
    // Overwrites first and erases the rest afterwards, so a shorter line leaves no remains of a
    // longer one.
    put((shown_ ? "\r" : "") + line + "\x1b[K");
    shown_ = true;
}

TuningLine::TuningLine(unsigned rate, const ModemSettings &rx)
    : spectrum_(rate, {.lines_per_second = 10}),
      grid_(tone_grid(rx)),
      utf8_(terminal_speaks_utf8()) {}

// The meter gets the samples before the spectrum, because feed_all runs the callback that takes
// the level.
void TuningLine::audio(std::span<const int16_t> samples) {
    meter_.add(samples);
    spectrum_.feed_all(samples, [this](const SpectrumLine &l) {
        const AudioLevel level = meter_.take();
        view_.level_dbfs = level.rms_dbfs;
        view_.clipping = level.clipped > 0;
        terminal_.set(
            render_tuning(l, spectrum_.bin_hz(), grid_, view_, band_columns, true, utf8_));
    });
}

void TuningLine::receiver(Receiver::Event e, const ReceptionReport &r) {
    switch (e) {
        case Receiver::Event::found:
            view_.state = "tune";
            view_.heard = !r.tune_offset_hz.empty();
            view_.offset_hz = 0;
            // The mean of the tune tones' offsets: 4 and 6 Hz give 2 + 3 = 5. With no offsets the
            // sum stays 0 and heard is false, so no figure is shown.
            for (double v : r.tune_offset_hz)
                view_.offset_hz += v / static_cast<double>(r.tune_offset_hz.size());
            break;
        case Receiver::Event::locked:
            view_.state = "locked";
            view_.heard = true;
            view_.offset_hz = r.lock_offset_hz;
            break;
        case Receiver::Event::lost:
        case Receiver::Event::timeout:
            view_.state = "searching";
            view_.heard = false;
            break;
    }
}

}  // namespace chorus
