/*
 * Shows how far a long run has got, as a bar rewritten in place on a terminal or as separate lines
 * elsewhere. begin() sets the label, the total and the start time; update() stores the position
 * and decides whether enough time or work has passed to show it; end() wipes the bar and empties
 * the label, which makes update() do nothing until the next begin(). On a terminal, text printed
 * to stream() arrives in write_through(), which wipes the bar, passes the text to out_ and redraws
 * below it. The drawn_ flag links these paths: it tells whether a bar now stands on the current
 * row.
 */
#include "session/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace chorus {

namespace {

using namespace std::chrono;

// A bar is redrawn at most this often. Plain lines come at every tenth of
// the work, or this far apart when its end is not known (a sound card).
constexpr auto redraw_every = milliseconds(200);
constexpr auto line_every = seconds(60);
constexpr int line_steps = 10;
// Nothing is shown for runs shorter than this: no flicker for short files.
constexpr auto quiet_start = milliseconds(500);
constexpr unsigned default_width = 80;

unsigned terminal_width(std::FILE *out) {
    winsize w{};
    // A terminal that reports 20 columns or fewer, zero included, gets the default width, as does
    // output where the call fails.
    if (ioctl(fileno(out), TIOCGWINSZ, &w) == 0 && w.ws_col > 20) return w.ws_col;
    return default_width;
}

std::string percent_text(double done, double total) {
    char buf[16];
    // Needs a total above zero, which both callers check first. The cast cuts the fraction off, so
    // 99.9 shows as 99 % and 100 % appears only when all is done.
    std::snprintf(buf, sizeof buf, "%3d %%",
                  static_cast<int>(std::clamp(100.0 * done / total, 0.0, 100.0)));
    return buf;
}

}  // namespace

std::string clock_text(double seconds) {
    // Rounding comes before the split into units, so 59.6 gives 1:00 and not 0:60. Negative times
    // show as 0:00.
    const auto s = static_cast<long>(std::max(0.0, std::round(seconds)));
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string progress_bar(const std::string &label, double done, double total, double left,
                         const std::string &note, unsigned width) {
    std::string figures;
    if (total > 0)
        figures = " " + percent_text(done, total) + "  " + clock_text(done) + " of " +
                  clock_text(total) + (left >= 0 ? "  " + clock_text(left) + " left" : "");
    else
        figures = " " + clock_text(done);
    if (!note.empty()) figures += "  " + note;
    std::string line = label;
    if (total > 0) {
        // The 3 stands for the blank and the two brackets. A label of 7 and figures of 30 make 40
        // used; at width 80 that leaves 39 cells and a line of 79, one short of the edge.
        const std::size_t used = label.size() + figures.size() + 3;
        const std::size_t cells =
            width > used + 11 ? std::min<std::size_t>(width - used - 1, 40) : 10;
        const auto full = static_cast<std::size_t>(std::clamp(done / total, 0.0, 1.0) *
                                                   static_cast<double>(cells));
        line += " [" + std::string(full, '#') + std::string(cells - full, '-') + "]";
    }
    line += figures;
    // A row filled to the last column may wrap, and the carriage return in draw() would then reach
    // only the second row. The width must be at least 1 here, or the subtraction wraps round.
    if (line.size() >= width) line.resize(width - 1);
    return line;
}

std::string progress_line(const std::string &label, double done, double total, double left,
                          const std::string &note) {
    std::string line = label + ":";
    if (total > 0) {
        line += " " + percent_text(done, total) + " (" + clock_text(done) + " of " +
                clock_text(total) + ")";
        if (left >= 0) line += ", " + clock_text(left) + " left";
    } else {
        line += " " + clock_text(done);
    }
    if (!note.empty()) line += "; " + note;
    return line;
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

Progress::Progress(std::FILE *out, bool terminal, bool off)
    : out_(out), terminal_(terminal), off_(off) {
    if (off_ || !terminal_) return;
    cookie_io_functions_t io{};
    io.write = [](void *self, const char *text, std::size_t size) -> ssize_t {
        return write_through(self, text, size);
    };
    // The stream keeps this object's address as its cookie, so the object must stay where it is;
    // copying is deleted in the class. If the call fails, stream() falls back to out_.
    stream_ = fopencookie(this, "w", io);
    if (stream_) setvbuf(stream_, nullptr, _IOLBF, 0);
}

Progress::~Progress() {
    end();
    if (stream_) std::fclose(stream_);
}

long Progress::write_through(void *cookie, const char *text, std::size_t size) {
    auto *self = static_cast<Progress *>(cookie);
    self->clear();
    std::fwrite(text, 1, size, self->out_);
    std::fflush(self->out_);
    // After a partial line the bar stays away, since drawing starts at column one and would
    // overwrite that text.
    if (size > 0 && text[size - 1] == '\n' && !self->label_.empty()) self->draw();
    return static_cast<long>(size);
}

void Progress::begin(std::string label, double total_seconds) {
    label_ = std::move(label);
    total_ = total_seconds;
    done_ = 0;
    step_shown_ = 0;
    started_ = shown_ = Clock::now();
}

void Progress::update(double done_seconds) {
    if (off_ || label_.empty()) return;
    done_ = done_seconds;
    const auto now = Clock::now();
    if (now - started_ < quiet_start) return;
    if (terminal_) {
        // The limit holds only while a bar is on screen; one wiped by other output comes back at
        // the next update.
        if (now - shown_ < redraw_every && drawn_) return;
        shown_ = now;
        draw();
    } else if (plain_line_due(now)) {
        shown_ = now;
        const double elapsed = duration<double>(now - started_).count();
        // Assumes the rest runs at the pace so far: 60 s of 180 s done in 30 s leaves 30 * 120 /
        // 60 = 60 s. A negative value means unknown and is left out of the text.
        const double left = total_ > 0 && done_ > 0 ? elapsed * (total_ - done_) / done_ : -1;
        std::fprintf(out_, "%s\n", progress_line(label_, done_, total_, left, note_).c_str());
        std::fflush(out_);
    }
}

// A true answer for a known total also records the step, so ask once per update. With 50 of 200 s
// done the step is 2; a jump from step 1 to 3 gives one line. Step 10 gives none, so the finished
// work is not announced here.
bool Progress::plain_line_due(Clock::time_point now) {
    if (total_ <= 0) return now - shown_ >= line_every;
    const int step = static_cast<int>(std::clamp(done_ / total_, 0.0, 1.0) * line_steps);
    if (step <= step_shown_ || step >= line_steps) return false;
    step_shown_ = step;
    return true;
}

void Progress::draw() {
    // Checked here as well as in update(), because write_through() calls this directly.
    if (!terminal_ || Clock::now() - started_ < quiet_start) return;
    const double elapsed = duration<double>(Clock::now() - started_).count();
    const double left = total_ > 0 && done_ > 0 ? elapsed * (total_ - done_) / done_ : -1;
    std::fprintf(out_, "\r%s\x1b[K",
                 progress_bar(label_, done_, total_, left, note_, terminal_width(out_)).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void Progress::clear() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", out_);
    drawn_ = false;
}

void Progress::end() {
    // Text still buffered goes out first, while the bar can be wiped ahead of it.
    if (stream_) std::fflush(stream_);
    clear();
    std::fflush(out_);
    label_.clear();
}

}  // namespace chorus
