/*
 * Writes received files out and keeps unfinished receptions on disk between sessions. load_state()
 * reads the state files and records in state_files_ what each one holds; keep() compares the
 * pending receptions with that record, rewrites what grew and deletes what no pending reception
 * uses any more. So load_state() has to run before the first keep(), or a state at the same path
 * is overwritten unread. deliver() and write_partial() send content to standard output, one file
 * or the folder, and like keep() they report a failed write and set failed_ instead of throwing.
 */
#include "delivery/inbox.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/error.h"
#include "base/io.h"
#include "base/printable.h"
#include "delivery/filestate.h"

namespace chorus {

namespace {

namespace fs = std::filesystem;

void write_stdout(std::span<const uint8_t> data) {
    write_all(STDOUT_FILENO, data, "standard output");
}

}  // namespace

// keeps_state_ tests o_, since options has been moved from by then; that works because o_ is
// declared before it. With an output file or standard output the folder is not used, so it is not
// created.
Inbox::Inbox(InboxOptions options, std::FILE *report)
    : o_(std::move(options)),
      out_(report),
      keeps_state_(o_.output != "-" && !is_special_file(o_.output)) {
    if (!o_.output.empty()) return;
    std::error_code ec;
    if (fs::is_directory(o_.folder, ec)) return;
    if (fs::exists(o_.folder, ec)) throw Error(o_.folder + ": not a folder");
    fs::create_directories(o_.folder, ec);
    if (ec) throw Error(o_.folder + ": cannot create the folder: " + ec.message());
}

// In the folder the id alone picks the file, so receptions of one id with different geometries
// share it. With an output file the id is ignored and everything pending shares one state.
std::string Inbox::state_path(fileframes::FileId id) const {
    if (!keeps_state_) return "";
    if (!o_.output.empty()) return o_.output + filestate::suffix;
    return filestate::path_in(o_.folder, id);
}

// A snapshot to compare, in the order given. received() counts distinct rows only, so a second
// version of a row shows up as more bytes, not as more frames.
std::vector<Inbox::Held> Inbox::held(
    const std::vector<const reassembly::FileAssembly *> &receptions) {
    std::vector<Held> out;
    for (const auto *r : receptions)
        out.push_back(
            {r->id(), r->geometry(), r->received(), r->bytes_held(), r->manifests().size()});
    return out;
}

std::vector<reassembly::FileAssembly> Inbox::load_state() {
    std::vector<std::pair<fs::file_time_type, std::string>> paths;
    if (!keeps_state_) return {};
    std::error_code ec;
    if (!o_.output.empty()) {
        if (fs::exists(state_path(0), ec)) paths.push_back({{}, state_path(0)});
    } else {
        for (const auto &e : fs::directory_iterator(o_.folder, ec))
            if (e.path().string().ends_with(filestate::suffix))
                paths.push_back({e.last_write_time(ec), e.path().string()});
    }
    // The oldest first: they are the first given up when too many are kept.
    std::sort(paths.begin(), paths.end());
    std::vector<reassembly::FileAssembly> all;
    for (const auto &[time, p] : paths) {
        std::vector<reassembly::FileAssembly> some;
        try {
            some = filestate::load(p);
        } catch (const filestate::StateError &e) {
            // One bad state ends the load instead of being skipped: a later keep() for the same
            // path would replace it.
            throw Error(escape_controls(e.what()) + "; move it away to start afresh");
        }
        std::vector<const reassembly::FileAssembly *> loaded;
        for (const auto &r : some) loaded.push_back(&r);
        // Taken before the loop below moves the receptions out, as loaded points into some.
        state_files_[p] = held(loaded);
        for (auto &r : some) all.push_back(std::move(r));
        if (!o_.quiet)
            std::fprintf(out_, "continuing the reception kept in %s\n", escape_controls(p).c_str());
    }
    return all;
}

std::string Inbox::write_into_folder(const std::string &name, std::span<const uint8_t> data) const {
    // Unless forced, a name that a file has already, or takes while this
    // one is written, is left alone: the data goes to name.1, name.2, ...
    const fs::path folder(o_.folder);
    if (o_.force) {
        const std::string path = (folder / name).string();
        write_file_atomically(path, data);
        return path;
    }
    return write_new_file(
        [&](int i) { return (folder / (i == 0 ? name : name + "." + std::to_string(i))).string(); },
        data);
}

// A name that safe_name() reduces to nothing is replaced by one made from the file id, so files of
// different ids stay apart.
std::string Inbox::sent_name(const reassembly::FileAssembly &r, const std::string &name) const {
    std::string s = fileframes::safe_name(name);
    if (s.empty()) s = "received-" + fileframes::hex(r.id()) + ".bin";
    return s;
}

bool Inbox::deliver(const reassembly::FileAssembly &r, const reassembly::Delivered &d) {
    std::string path;
    try {
        if (o_.output == "-") {
            // The flag is set only after a write succeeded, so when the first file fails the next
            // may still be written. A second one would run on from the first in the same stream.
            if (wrote_output_) throw Error("another file received: not written (use -d)");
            write_stdout(d.content);
            path = "standard output";
        } else if (!o_.output.empty()) {
            if (wrote_output_)
                throw Error("'" + fileframes::safe_name(d.manifest.name) +
                            "' received as well: not written, -o takes one file (use -d)");
            path = o_.output;
            write_file_atomically(path, d.content);
        } else {
            path = write_into_folder(sent_name(r, d.manifest.name), d.content);
        }
    } catch (const std::runtime_error &e) {
        std::fprintf(out_, "chorus: error: %s; the reception is kept%s%s\n",
                     escape_controls(e.what()).c_str(), state_path(r.id()).empty() ? "" : " in ",
                     escape_controls(state_path(r.id())).c_str());
        failed_ = true;
        return false;
    }
    wrote_output_ = true;
    last_written_ = path;
    if (!o_.quiet)
        std::fprintf(out_, "wrote %zu bytes to %s\n", d.content.size(),
                     escape_controls(path).c_str());
    return true;
}

// pending must list every reception still held, not just the changed ones: a known state file that
// none of them maps to is deleted at the end.
bool Inbox::keep(const std::vector<const reassembly::FileAssembly *> &pending) {
    if (!keeps_state_) return true;
    // Each write replaces a whole state file, so receptions that share a path have to be encoded
    // together.
    std::map<std::string, std::vector<const reassembly::FileAssembly *>> by_path;
    for (const auto *r : pending) by_path[state_path(r->id())].push_back(r);
    bool ok = true;
    for (const auto &[path, receptions] : by_path) {
        auto now = held(receptions);
        if (const auto it = state_files_.find(path); it != state_files_.end() && it->second == now)
            continue;  // nothing new since it was written or loaded
        try {
            write_file_atomically(path, filestate::encode(receptions));
            // Recorded only once the write succeeded. After a failure the old record stays, so the
            // next call sees a difference and tries again.
            state_files_[path] = std::move(now);
        } catch (const std::runtime_error &e) {
            std::fprintf(out_, "chorus: error: cannot keep the reception state: %s\n",
                         escape_controls(e.what()).c_str());
            failed_ = true;
            ok = false;
        }
    }
    // A state whose receptions all finished, or were given up, is done with.
    for (auto it = state_files_.begin(); it != state_files_.end();) {
        if (by_path.contains(it->first)) {
            ++it;
            continue;
        }
        std::error_code ec;
        // Only files this session loaded or wrote are in the map, so other state files in the
        // folder are left alone.
        fs::remove(it->first, ec);
        it = state_files_.erase(it);
    }
    return ok;
}

void Inbox::write_partial(const std::vector<const reassembly::FileAssembly *> &pending) {
    const reassembly::FileAssembly *best = nullptr;
    // One output can take one partial file, so the reception with the most rows wins, the first on
    // a tie: of 12, 30 and 30 the second is written.
    for (const auto *r : pending)
        if (!best || r->received() > best->received()) best = r;
    for (const auto *r : pending) {
        if (!o_.output.empty() && r != best) continue;
        const auto data = r->prefix();
        const std::string label = "'" + escape_controls(sent_name(*r, r->name())) + "'";
        if (data.empty()) {
            if (!o_.quiet)
                std::fprintf(out_, "%s: nothing from the file's start arrived, no partial file\n",
                             label.c_str());
            continue;
        }
        std::string path;
        try {
            if (o_.output == "-") {
                write_stdout(data);
                path = "standard output";
            } else if (!o_.output.empty()) {
                path = o_.output;
                write_file_atomically(path, data);
            } else {
                // The suffix leaves the file's own name free for a later session that completes
                // it.
                path = write_into_folder(sent_name(*r, r->name()) + ".partial", data);
            }
        } catch (const std::runtime_error &e) {
            std::fprintf(out_, "chorus: error: %s\n", escape_controls(e.what()).c_str());
            failed_ = true;
            continue;
        }
        if (!o_.quiet)
            std::fprintf(out_,
                         "wrote INCOMPLETE data, the first %zu of %u bytes (up to the first "
                         "missing block), to %s\n",
                         data.size(), r->geometry().length, escape_controls(path).c_str());
    }
}

}  // namespace chorus
