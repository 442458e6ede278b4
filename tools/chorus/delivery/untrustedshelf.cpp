/*
 * Writes files to a subfolder of the output folder through an Inbox, counts those written and,
 * unless quiet, reports the verdict on each.
 */
#include "delivery/untrustedshelf.h"

#include <filesystem>

#include "base/error.h"

namespace chorus {

UntrustedShelf::UntrustedShelf(const std::string &folder, bool force, bool quiet, std::FILE *report)
    : options_{(std::filesystem::path(folder) / untrusted_folder).string(), "", force, quiet},
      out_(report) {}

bool UntrustedShelf::deliver(const reassembly::FileAssembly &r, const reassembly::Delivered &d,
                             const signing::Verdict &why) {
    try {
        // Built at the first delivery and then reused; if construction throws, inbox_ stays empty
        // and the next delivery tries again.
        if (!inbox_) inbox_.emplace(options_, out_);
    } catch (const std::runtime_error &e) {
        std::fprintf(out_, "chorus: error: %s\n", e.what());
        return false;
    }
    if (!inbox_->deliver(r, d)) return false;
    ++count_;
    if (!options_.quiet)
        std::fprintf(out_, "kept apart in %s: %s\n", options_.folder.c_str(),
                     why.describe().c_str());
    return true;
}

}  // namespace chorus
