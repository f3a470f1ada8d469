// The summary file of the exported driver library (QUORVANE_SIM_SUMMARY).
//
// The variable names a path that anyone may set, to anything: the summary
// takes the place of a regular file or of nothing, and of nothing else. What
// is at the path is looked at without following a symbolic link; the summary
// goes to a new temporary file beside it, created exclusively, which is then
// renamed over the path, so a reader never sees half a summary and the
// target itself is never opened. A device, a FIFO, a folder, a symbolic link
// (whatever it points to) or a read-only file stays as it is, and one line on
// stderr says why no summary is written.
//
// Between the look and the rename another program could put something else
// at the path; the rename then replaces that entry (it never writes through a
// link or into a device), which is as far as a path handed over in the
// environment can be trusted.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <filesystem>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "summary_file.h"

#include "sim.h"
#include "unicode.h"

namespace qv::sim {
namespace {

// Temporary names tried before giving up (another process of the same id may
// have left one behind).
constexpr int kTemporaryNames = 16;
// The mode of a summary that replaces nothing.
constexpr int kNewFile = -1;

std::string SystemReason(int error) {
    return std::strerror(error);
}

#if defined(_WIN32)

namespace fs = std::filesystem;

unsigned long ProcessId() {
    return static_cast<unsigned long>(_getpid());
}

// Why the summary may not replace what is at `path` (empty when it may).
std::string Refusal(const std::string& path, int* mode) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(platform::PathFromUtf8(path), ec);
    *mode = kNewFile;
    switch (st.type()) {
        case fs::file_type::not_found:
            return {};
        case fs::file_type::regular:
            if ((st.permissions() & fs::perms::owner_write) == fs::perms::none)
                return "is read-only";
            return {};
        case fs::file_type::symlink:
            return "is a symbolic link, not a regular file";
        case fs::file_type::directory:
            return "is a directory, not a regular file";
        case fs::file_type::none:
            return "cannot be looked at: " + ec.message();
        default:
            return "is not a regular file";
    }
}

int CreateExclusive(const std::string& path, int) {
    return _wopen(platform::PathFromUtf8(path).c_str(),
                  _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const unsigned chunk =
            static_cast<unsigned>(std::min<std::size_t>(text.size() - done, 1u << 20));
        const int n = _write(fd, text.data() + done, chunk);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int CloseFile(int fd) {
    return _close(fd);
}

// Replaces what is at `to` (a regular file or nothing) by `from`.
std::string Replace(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(platform::PathFromUtf8(from), platform::PathFromUtf8(to), ec);
    return ec ? ec.message() : std::string();
}

void Remove(const std::string& path) {
    _wunlink(platform::PathFromUtf8(path).c_str());
}

#else

unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}

const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something else";
}

// Why the summary may not replace what is at `path` (empty when it may), and
// the mode the summary gets: an existing file's, else kNewFile. A file this
// process may not write, or that nobody may write, keeps its contents: its
// mode says it is not to be changed, even by root.
std::string Refusal(const std::string& path, int* mode) {
    struct stat st;
    *mode = kNewFile;
    if (::lstat(path.c_str(), &st) != 0) {
        // Nothing there: fine. A missing folder shows when the temporary
        // cannot be created.
        if (errno == ENOENT)
            return {};
        return "cannot be looked at: " + SystemReason(errno);
    }
    if (!S_ISREG(st.st_mode))
        return std::string("is ") + KindOf(st.st_mode) + ", not a regular file";
    if ((st.st_mode & 0222) == 0)
        return "is read-only";
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return "may not be written: " + SystemReason(errno);
    *mode = static_cast<int>(st.st_mode & 0777);
    return {};
}

// A new file: 0644 less the umask; in place of an existing one: its mode
// exactly, whatever the umask.
int CreateExclusive(const std::string& path, int mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode == kNewFile ? 0644 : mode));
    if (fd >= 0 && mode != kNewFile && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int CloseFile(int fd) {
    return ::close(fd);
}

std::string Replace(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::string() : SystemReason(errno);
}

void Remove(const std::string& path) {
    ::unlink(path.c_str());
}

#endif

// Writes `text` to a new file beside `path` and renames it over `path`.
// Returns why that failed (empty when it worked); nothing is left behind.
// `serial` numbers the temporary names.
std::string WriteBeside(const std::string& path, const std::string& text, int mode,
                        unsigned& serial) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNames && fd < 0; ++attempt) {
        temporary = path + ".tmp" + std::to_string(ProcessId()) + "-" + std::to_string(serial++);
        fd = CreateExclusive(temporary, mode);
        if (fd < 0 && errno != EEXIST)
            return SystemReason(errno);
    }
    if (fd < 0)
        return "no free name for a temporary file beside it";
    const bool wrote = WriteAll(fd, text);
    const int write_error = errno;
    const bool closed = CloseFile(fd) == 0;
    std::string error;
    if (!wrote)
        error = SystemReason(write_error);
    else if (!closed)
        error = SystemReason(errno);
    else
        error = Replace(temporary, path);
    if (!error.empty())
        Remove(temporary);
    return error;
}

}  // namespace

void SummaryFile::Write(const std::function<std::string()>& summary) {
    const std::optional<std::string> variable = platform::EnvironmentValue(kSummaryVariable);
    if (!variable || variable->empty())
        return;
    const std::string path = *variable;
    std::lock_guard<std::mutex> lock(mutex_);
    int mode = kNewFile;
    std::string problem = Refusal(path, &mode);
    if (problem.empty()) {
        const std::string error = WriteBeside(path, summary(), mode, serial_);
        if (error.empty())
            return;
        problem = "cannot be written: " + error;
    }
    if (reported_)
        return;
    reported_ = true;
    std::fprintf(stderr, "quorvane-sim: %s: %s %s; no summary is written\n", kSummaryVariable,
                 path.c_str(), problem.c_str());
    std::fflush(stderr);
}

}  // namespace qv::sim
