// Where received files go: the output folder (or one output file), the
// state of receptions that are not complete yet beside them, and partial
// files bounded by what arrived.
//
// A file is written the moment it is complete and proved; the state of a
// reception that got new frames is rewritten when a reception ends and
// when the session ends (a state nothing was added to is left as it is),
// and removed once its file is written or the reception is given up. A
// write that fails (disk full, read-only folder) leaves no partial output
// behind and keeps the state, so that a later receive finishes the file.
#ifndef CHORUS_TOOLS_INBOX_H
#define CHORUS_TOOLS_INBOX_H

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "delivery/reassembly.h"

namespace chorus {

struct InboxOptions {
    std::string folder = ".";  // used when output is empty
    std::string output;        // one file; "-" for standard output (no state kept, nor
                               // for a device or pipe such as /dev/null)
    bool force = false;        // replace existing files
    bool quiet = false;
};

class Inbox {
public:
    // Creates the folder when missing. Throws Error.
    Inbox(InboxOptions options, std::FILE *report);

    // Receptions kept by earlier sessions, the least recently written
    // first. Throws Error for a state that is damaged or of another
    // version: nothing is written then.
    std::vector<reassembly::FileAssembly> load_state();
    // Writes a complete file; false (after a clear message) when it could
    // not be written.
    bool deliver(const reassembly::FileAssembly &r, const reassembly::Delivered &d);
    // Keeps the pending receptions on disk (only those whose state changed
    // are written), drops the state of finished and given up ones. false
    // (after a message) when the state could not be written.
    bool keep(const std::vector<const reassembly::FileAssembly *> &pending);
    // Writes what each pending reception holds from the file's start, as
    // NAME.partial (or to the output file).
    void write_partial(const std::vector<const reassembly::FileAssembly *> &pending);
    // Where the state of a reception is kept ("" when none is).
    std::string state_path(fileframes::FileId id) const;
    bool failed() const { return failed_; }
    // Where the last delivered file went ("standard output" for -).
    const std::string &last_written() const { return last_written_; }

private:
    // Writes under name in the folder; returns the path written.
    std::string write_into_folder(const std::string &name, std::span<const uint8_t> data) const;
    std::string sent_name(const reassembly::FileAssembly &r, const std::string &name) const;

    InboxOptions o_;
    std::FILE *out_;
    // Beside a file of the folder or the output file; not for standard
    // output, a device or a pipe.
    bool keeps_state_;
    bool wrote_output_ = false;
    bool failed_ = false;
    std::string last_written_;
    // What a state file holds, enough to tell whether it changed: frames
    // and manifests are only ever added.
    struct Held {
        fileframes::FileId id;
        fileframes::Geometry geo;
        uint32_t frames;
        uint64_t bytes;
        std::size_t manifests;
        bool operator==(const Held &) const = default;
    };
    static std::vector<Held> held(const std::vector<const reassembly::FileAssembly *> &receptions);

    // State files written or loaded by this session, and what each holds.
    std::map<std::string, std::vector<Held>> state_files_;
};

}  // namespace chorus

#endif
