// Where a receiver that keeps a trust file puts the files no trusted key
// signed: the folder untrusted/ inside its output folder, never the place
// trusted files go (not -o, not standard output), so that no script or
// person downstream takes them for trusted ones. The folder is made only
// when the first such file arrives.
#ifndef CHORUS_TOOLS_UNTRUSTEDSHELF_H
#define CHORUS_TOOLS_UNTRUSTEDSHELF_H

#include <cstdio>
#include <optional>
#include <string>

#include "delivery/inbox.h"
#include "delivery/signature.h"

namespace chorus {

inline constexpr const char *untrusted_folder = "untrusted";

class UntrustedShelf {
public:
    // folder: the receiver's output folder (-d).
    UntrustedShelf(const std::string &folder, bool force, bool quiet, std::FILE *report);

    // Writes the file under its sent name in the shelf's folder and says
    // why it is there; false when it could not be written.
    bool deliver(const reassembly::FileAssembly &r, const reassembly::Delivered &d,
                 const signing::Verdict &why);
    // Files kept apart so far.
    unsigned count() const { return count_; }
    // The path of the file written last, "" before any.
    std::string last_written() const { return inbox_ ? inbox_->last_written() : std::string(); }
    const std::string &folder() const { return options_.folder; }

private:
    InboxOptions options_;
    std::FILE *out_;
    std::optional<Inbox> inbox_;
    unsigned count_ = 0;
};

}  // namespace chorus

#endif
