// Progress of a long run for the operator: on a terminal a bar redrawn in
// place (percent, audio done of all, time left, a note such as a level);
// elsewhere (a log, a pipe) a plain line at every tenth of the work. Lines the run prints
// meanwhile go through stream(), which moves the bar out of their way.
#ifndef CHORUS_TOOLS_PROGRESS_H
#define CHORUS_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>

namespace chorus {

// "1:05", "1:02:03".
std::string clock_text(double seconds);

// The bar's text for a terminal of width columns: label, bar, percent,
// position of total and time left (total 0: unknown, no bar), then note.
std::string progress_bar(const std::string &label, double done, double total, double left,
                         const std::string &note, unsigned width);
// The plain line: "sending: 40 % (1:05 of 2:42), 0:47 left; note".
std::string progress_line(const std::string &label, double done, double total, double left,
                          const std::string &note);

class Progress {
public:
    // terminal: draw the bar (else plain lines). Nothing at all when off.
    Progress(std::FILE *out, bool terminal, bool off = false);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Starts a stretch of work: total seconds of audio (0 when unknown).
    void begin(std::string label, double total_seconds);
    // Seconds of audio done so far; the note is shown after the figures.
    void update(double done_seconds);
    void note(std::string text) { note_ = std::move(text); }
    // Clears the bar.
    void end();
    // Where the run's own lines go while the bar is shown.
    std::FILE *stream() const { return stream_ ? stream_ : out_; }

private:
    using Clock = std::chrono::steady_clock;
    static long write_through(void *self, const char *text, std::size_t size);
    void draw();
    void clear();
    bool plain_line_due(Clock::time_point now);

    std::FILE *out_;
    bool terminal_;
    bool off_;
    std::FILE *stream_ = nullptr;
    std::string label_;
    std::string note_;
    double total_ = 0;
    double done_ = 0;
    int step_shown_ = 0;
    Clock::time_point started_, shown_;
    bool drawn_ = false;
};

// True when standard error is a terminal (where bars are drawn).
bool stderr_is_terminal();

}  // namespace chorus

#endif
