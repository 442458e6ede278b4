#include "iface/logmsg.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "chorus.h"

namespace {

std::atomic<chorus_logger> sink{nullptr};
std::atomic<void *> sinkuser{nullptr};

// Long enough for the longest report line (15 S/N items, 15 FEC counts).
constexpr std::size_t maxline = 1024;

}  // namespace

extern "C" CHORUS_API void setlogger(chorus_logger logger, void *user) {
    sinkuser.store(user, std::memory_order_relaxed);
    sink.store(logger, std::memory_order_release);
}

int logmsg(int level, const char *format, ...) {
    const chorus_logger logger = sink.load(std::memory_order_acquire);
    if (!logger) return 0;
    // The sink sees the line exactly as formatted, newline and all; a line
    // longer than the buffer (none of the plug-in's are) is cut short.
    char line[maxline] = {};
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (written < 0) line[0] = '\0';
    logger(sinkuser.load(std::memory_order_relaxed), level, line);
    return 0;
}
