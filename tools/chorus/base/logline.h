// The log of a station on the air (the TNC, an ARQ end, a receive from a
// sound card): each line starts with the wall-clock time in UTC, the time
// operators keep their logs in, so that a line can be matched with a
// contact, another station's log or a recording made at the same moment.
// Receptions of a recorded file keep their positions in the recording
// instead (session.h).
#ifndef CHORUS_TOOLS_LOGLINE_H
#define CHORUS_TOOLS_LOGLINE_H

#include <chrono>
#include <string>

namespace chorus {

// "2025-03-01T12:34:56Z".
std::string utc_time(std::chrono::system_clock::time_point t);

// One line on standard error after the time now, written at once so that
// lines from several threads do not mix; printf's format.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace chorus

#endif
