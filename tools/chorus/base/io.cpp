/*
 * Reads whole files into memory and writes files so that a reader of the final name sees the old
 * content or the complete new one. Writers fill the temporary file of a PendingFile through its
 * descriptor, then publish it, which syncs and closes before the name changes. Until publishing
 * succeeds the object owns the temporary file and its destructor removes it. Failed system calls
 * become Error with the text for errno, so errno has to be taken before another call can change
 * it.
 */
#include "base/io.h"
#include "base/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace chorus {

namespace {

namespace fs = std::filesystem;

Error failure(const std::string &what, int err) {
    return Error(what + ": " + std::strerror(err));
}

// The permissions open(2) would give a new file: mkstemp makes it private.
mode_t new_file_mode() {
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // result is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

void write_all(int fd, std::span<const uint8_t> data, const std::string &what) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // A signal that arrives before any byte was written is no failure. After a partial write,
        // say 300 of 1000 bytes, the next call starts at offset 300 with 700 left.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failure(what, errno);
        done += static_cast<std::size_t>(n);
    }
}

std::vector<uint8_t> read_file(const std::string &path) {
    const bool stdin_ = path == "-";
    const std::string what = stdin_ ? "standard input" : path;
    const int fd = stdin_ ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) throw Error(path + ": no such file");
    if (fd < 0) throw failure(what, errno);
    struct stat st {};
    if (!stdin_ && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Error(path + ": is a folder");
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept because close() may overwrite errno before the message is built.
            const int err = errno;
            if (!stdin_) ::close(fd);
            throw failure(what, err);
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    if (!stdin_) ::close(fd);
    return data;
}

std::string path_within(const std::string &folder, const std::string &path) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) throw Error(folder + ": " + ec.message());
    // An absolute path replaces root in this join, so it is judged by its own location. The weak
    // form also accepts a path whose last parts do not exist yet.
    const fs::path real = fs::weakly_canonical(root / path, ec);
    if (ec) throw Error(path + ": " + ec.message());
    // Component by component: "/srv/out" is not inside "/srv/o".
    auto r = root.begin();
    auto p = real.begin();
    for (; r != root.end() && p != real.end() && *r == *p; ++r, ++p) {}
    // Leftover components in root mean that the path branched off or lies above it; none left in
    // real means that it is the folder itself.
    if (r != root.end() || p == real.end()) throw Error(path + ": not in " + root.string());
    return real.string();
}

std::vector<uint8_t> read_regular_file(const std::string &path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) throw Error(path + ": no such file");
    if (fd < 0 && errno == ELOOP) throw Error(path + ": a link, not a file");
    if (fd < 0) throw failure(path, errno);
    // Closes the descriptor on each way out below, the throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) throw failure(path, errno);
    if (!S_ISREG(st.st_mode)) throw Error(path + ": not a regular file");
    const auto too_long = [&] {
        return Error(path + ": longer than " + std::to_string(limit) + " bytes");
    };
    // Refuses a long file before memory is set aside for it.
    if (static_cast<uint64_t>(st.st_size) > limit) throw too_long();
    std::vector<uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // One byte beyond the size it had: a file that grows meanwhile is
    // read no further than the limit.
    for (;;) {
        if (got == data.size()) {
            if (got > limit) throw too_long();
            // The buffer may reach limit + 1 so that one byte too many can be noticed. With a
            // limit of 100 and a file of 100 bytes it grows to 101; the next read returns 0 if the
            // file ended there, or fills the last byte, and the check above then throws.
            data.resize(std::min(got + 65536, limit + 1));
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failure(path, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) throw too_long();
    // Cuts off the unused room, also when the file shrank after its size was taken.
    data.resize(got);
    return data;
}

PendingFile::PendingFile(const std::string &path) : path_(path) {
    const fs::path target(path);
    // Beside the final name, so that publishing is a rename within one file system.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // mkstemp replaces the six X in place, so pattern holds the real name afterwards. For
    // "out/a.wav" the file is "out/.a.wav." and six characters.
    std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) throw failure(path + ": cannot write in " + dir.string(), errno);
    temp_ = pattern;
    fchmod(fd_, new_file_mode());
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) std::remove(temp_.c_str());
}

int PendingFile::release_fd() {
    const int fd = fd_;
    // With the descriptor gone, publishing skips the sync and close and only renames, so the new
    // owner must have finished writing by then.
    fd_ = -1;
    return fd;
}

void PendingFile::flush_and_close() {
    // Already closed or released: this lets publish_new() be called again with another name.
    if (fd_ < 0) return;
    // A write error of a network or full file system may surface only here.
    const bool synced = fsync(fd_) == 0 || errno == EINVAL;
    const int err = errno;
    const bool closed = ::close(fd_) == 0;
    // Cleared before either throw, so that the destructor does not close the same number twice.
    fd_ = -1;
    if (!synced) throw failure(path_, err);
    if (!closed) throw failure(path_, errno);
}

void PendingFile::publish() {
    flush_and_close();
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) throw failure(path_, errno);
    // An empty name tells the destructor that nothing is left to remove; when the rename throws,
    // the name stays and the temporary file is deleted.
    temp_.clear();
}

bool PendingFile::publish_new(const std::string &name) {
    flush_and_close();
    if (!detail::move_without_replacing(temp_, name, detail::NoReplace::rename)) return false;
    temp_.clear();
    return true;
}

bool is_special_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int open_in_place(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw failure(path, errno);
    return fd;
}

void write_file_atomically(const std::string &path, std::span<const uint8_t> data) {
    // The check follows links, so a link to a device counts as the device.
    if (is_special_file(path)) {
        const int fd = open_in_place(path);
        try {
            write_all(fd, data, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return;
    }
    PendingFile file(path);
    write_all(file.fd(), data, path);
    file.publish();
}

std::string write_new_file(const std::function<std::string(int)> &candidate,
                           std::span<const uint8_t> data) {
    // The first name also decides the folder of the temporary file, which is why the candidates
    // must share one folder.
    const std::string first = candidate(0);
    PendingFile file(first);
    write_all(file.fd(), data, first);
    for (int attempt = 0; attempt < max_new_file_attempts; ++attempt) {
        const std::string name = attempt == 0 ? first : candidate(attempt);
        // The data is written once; a taken name costs only another rename attempt.
        if (file.publish_new(name)) return name;
    }
    throw Error(first + ": " + std::to_string(max_new_file_attempts) +
                " files of that name exist already");
}

namespace detail {

bool move_without_replacing(const std::string &from, const std::string &to, NoReplace how) {
    if (how == NoReplace::rename) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST) return false;
        // These errors mean that the kernel or file system lacks the no-replace rename, so the
        // hard link below is tried instead.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw failure(to, errno);
    }
    // link(2) fails on an existing name just as the rename does.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw failure(to, errno);
    }
    ::unlink(from.c_str());
    return true;
}

}  // namespace detail

}  // namespace chorus
