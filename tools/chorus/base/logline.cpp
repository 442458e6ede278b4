/*
 * Each message is formatted in memory first and leaves with its time in a single fprintf call.
 */
#include "base/logline.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

namespace chorus {

std::string utc_time(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void log_line(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the printing pass needs a copy taken before it.
    std::va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // One byte more for the terminator; a negative size, from a format error, counts as 0.
    std::vector<char> text(static_cast<std::size_t>(size > 0 ? size : 0) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    std::fprintf(stderr, "%s %s\n", utc_time(std::chrono::system_clock::now()).c_str(),
                 text.data());
}

}  // namespace chorus
