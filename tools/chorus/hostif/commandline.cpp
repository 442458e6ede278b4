/*
 * Collects bytes until a CR or LF and hands each finished line to the callback, carrying a partial
 * line over between calls.
 */
#include "hostif/commandline.h"

namespace chorus::hostif {

void CommandLineReader::feed(std::string_view bytes,
                             const std::function<void(const CommandLine &)> &on_line) {
    for (const char c : bytes) {
        if (c == '\r' || c == '\n') {
            end_line(on_line);
        } else if (overflowed_) {
            continue;
        } else if (pending_.size() == limit_) {
            // A line of exactly limit_ bytes still passes; the next byte tips it over.
            overflowed_ = true;
            pending_.clear();
        } else {
            pending_.push_back(c);
        }
    }
}

void CommandLineReader::end_line(const std::function<void(const CommandLine &)> &on_line) {
    if (overflowed_) {
        overflowed_ = false;
        on_line(CommandLine{{}, true});
        return;
    }
    if (pending_.empty()) return;
    // The text points into pending_, so it is valid only during the callback.
    on_line(CommandLine{pending_, false});
    pending_.clear();
}

}  // namespace chorus::hostif
