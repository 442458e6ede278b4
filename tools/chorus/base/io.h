// Files and descriptors as the host commands use them: whole files in,
// files that appear whole or not at all, and writes that go on after a
// signal or a pipe cuts them short. Errors are Error with a message that
// names the file and the reason.
#ifndef CHORUS_TOOLS_IO_H
#define CHORUS_TOOLS_IO_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace chorus {

// Writes every byte to fd, resuming after interrupted and partial writes.
// what names the destination in the error ("standard output").
void write_all(int fd, std::span<const uint8_t> data, const std::string &what);

// The whole content of a file, or of standard input for "-".
std::vector<uint8_t> read_file(const std::string &path);

// path (relative to folder, or absolute) as a real path inside folder, all
// links resolved; throws Error when it names anything outside
// it, the folder itself included.
std::string path_within(const std::string &folder, const std::string &path);
// The content of a regular file of at most limit bytes, for a path someone
// else named: opened without blocking and without following a link at its
// end, so that a FIFO, a device or a folder is refused rather than waited
// on or read without end. Throws Error naming the reason.
std::vector<uint8_t> read_regular_file(const std::string &path, std::size_t limit);

// A file written under a temporary name in the folder of its final name and
// given that name only when complete, so that a failed or interrupted run
// never leaves a partial file under the final name. The temporary file gets
// the permissions of any new file (0666 less the umask); the destructor
// removes it unless it was published.
class PendingFile {
public:
    explicit PendingFile(const std::string &path);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    int fd() const { return fd_; }
    // Hands the descriptor over to a writer that closes it itself.
    int release_fd();
    // Flushes to disk and renames over the final name, replacing any file
    // there: for a name the user gave.
    void publish();
    // Publishes under name (in the same folder) only while no file, link or
    // folder has that name, including one that appeared after the name was
    // chosen; returns false, the file still pending, when one has.
    bool publish_new(const std::string &name);

private:
    void flush_and_close();
    std::string path_;
    std::string temp_;
    int fd_ = -1;
};

// Whether path names a device, pipe or socket (/dev/null, /dev/stdout, a
// FIFO): such a file is written in place, since a file renamed over it would
// replace the device itself.
bool is_special_file(const std::string &path);
// Opens such a file for writing. Throws.
int open_in_place(const std::string &path);

// data into path through a PendingFile, replacing any file there; into a
// device or pipe in place.
void write_file_atomically(const std::string &path, std::span<const uint8_t> data);

// data under the first of candidate(0), candidate(1), ... (names in one
// folder) that no file has at the moment of publishing; never replaces a
// file, not even one created while the data was written. Returns the name
// used. Gives up with an error after max_new_file_attempts names.
inline constexpr int max_new_file_attempts = 1000;
std::string write_new_file(const std::function<std::string(int attempt)> &candidate,
                           std::span<const uint8_t> data);

namespace detail {
// How a file is moved to a name without replacing what is there: the kernel's
// no-replace rename, or a hard link and an unlink where the file system
// refuses that (some network and FUSE file systems).
enum class NoReplace { rename, link };
// false when to exists; throws on any other failure.
bool move_without_replacing(const std::string &from, const std::string &to, NoReplace how);
}  // namespace detail

}  // namespace chorus

#endif
