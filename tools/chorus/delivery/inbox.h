// Where received files go: the output folder (or one output file), the
// state of receptions that are not complete yet beside them, and partial
// files bounded by what arrived.
//
// A file is written the moment it is complete and proved; the state of
// every other reception is rewritten whenever a reception ends and when the
// session ends, and removed once its file is written. A write that fails
// (disk full, read-only folder) leaves no partial output behind and keeps
// the state, so that a later receive finishes the file.
#ifndef CHORUS_TOOLS_INBOX_H
#define CHORUS_TOOLS_INBOX_H

#include <cstdio>
#include <set>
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

    // Receptions kept by earlier sessions. Throws Error for a state that is
    // damaged or of another version: nothing is written then.
    std::vector<reassembly::FileAssembly> load_state();
    // Writes a complete file; false (after a clear message) when it could
    // not be written.
    bool deliver(const reassembly::FileAssembly &r, const reassembly::Delivered &d);
    // Keeps the pending receptions on disk, drops the state of finished
    // ones. false (after a message) when the state could not be written.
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
    std::set<std::string> state_files_;  // written or loaded by this session
};

}  // namespace chorus

#endif
