// Replacing a file through a temporary beside it (replace_file.h).
#include "replace_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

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

#include "file_check.h"
#include "unicode.h"

namespace qv::platform {
namespace {

// Temporary names tried before giving up (another process of the same id may
// have left one behind).
constexpr int kTemporaryNames = 16;
// The mode of a file that replaces nothing.
constexpr int kNewFile = -1;
// The most one write is asked to take.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Numbers the temporary files of this process.
std::atomic<unsigned> g_serial{0};

// A call's failure that set errno to `error`, in the system's words
// (FileErrorText): made at once, before another call records another.
std::string SystemReason(int error) {
    return FileErrorText(error);
}

#if defined(_WIN32)

namespace fs = std::filesystem;

// A failure of std::filesystem: a Windows error in the system's own words.
std::string FilesystemReason(const std::error_code& ec) {
    if (ec.category() == std::system_category()) {
        const std::string text = SystemErrorText(static_cast<unsigned long>(ec.value()));
        if (!text.empty())
            return text;
    }
    return ec.message();
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(_getpid());
}

std::string Refusal(const std::string& path, int* mode) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(PathFromUtf8(path), ec);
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
            return "cannot be looked at: " + FilesystemReason(ec);
        default:
            return "is not a regular file";
    }
}

int CreateExclusive(const std::string& path, int) {
    return _wopen(PathFromUtf8(path).c_str(),
                  _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int Flush(int fd) {
    return _commit(fd);
}

int CloseFile(int fd) {
    return _close(fd);
}

std::string Rename(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(PathFromUtf8(from), PathFromUtf8(to), ec);
    return ec ? FilesystemReason(ec) : std::string();
}

void Remove(const std::string& path) {
    _wunlink(PathFromUtf8(path).c_str());
}

#else

unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}

// Why `path` may not be replaced (empty when it may), and the mode the new
// file gets: an existing file's, else kNewFile. A file this process may not
// write, or that nobody may write, keeps its contents: its mode says it is
// not to be changed, even by root.
std::string Refusal(const std::string& path, int* mode) {
    struct stat st;
    *mode = kNewFile;
    ClearFileError();
    if (::lstat(path.c_str(), &st) != 0) {
        // Nothing there: fine. A missing folder shows when the temporary
        // cannot be created.
        if (errno == ENOENT)
            return {};
        return "cannot be looked at: " + SystemReason(errno);
    }
    if (!S_ISREG(st.st_mode))
        return std::string("is ") + KindOfMode(st.st_mode) + ", not a regular file";
    if ((st.st_mode & 0222) == 0)
        return "is read-only";
    ClearFileError();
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

int Flush(int fd) {
    int r;
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    return r;
}

int CloseFile(int fd) {
    return ::close(fd);
}

std::string Rename(const std::string& from, const std::string& to) {
    ClearFileError();
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::string() : SystemReason(errno);
}

void Remove(const std::string& path) {
    ::unlink(path.c_str());
}

#endif

// Writes all of `data` to `fd` through `write`: why that failed, in the
// system's words; empty when it worked.
std::string WriteAll(int fd, std::string_view data, const WriteCall& write) {
    std::size_t done = 0;
    while (done < data.size()) {
        ClearFileError();
        const long long n = write(fd, data.data() + done, std::min(data.size() - done, kChunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || static_cast<unsigned long long>(n) > data.size() - done)
            return SystemReason(errno != 0 ? errno : EIO);  // a write that takes nothing would loop
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes `data` to a new file beside `path` and renames it over `path`.
// Returns why that failed (empty when it worked); nothing is left behind.
std::string WriteBeside(const std::string& path, std::string_view data, int mode,
                        const WriteCall& write) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNames && fd < 0; ++attempt) {
        temporary = path + ".tmp" + std::to_string(ProcessId()) + "-" + std::to_string(g_serial++);
        ClearFileError();
        fd = CreateExclusive(temporary, mode);
        if (fd < 0 && errno != EEXIST)
            return SystemReason(errno);
    }
    if (fd < 0)
        return "no free name for a temporary file beside it";
    std::string reason = WriteAll(fd, data, write);
    ClearFileError();
    if (reason.empty() && Flush(fd) != 0)
        reason = SystemReason(errno);
    ClearFileError();
    if (CloseFile(fd) != 0 && reason.empty())
        reason = SystemReason(errno);
    if (reason.empty())
        reason = Rename(temporary, path);
    if (!reason.empty())
        Remove(temporary);
    return reason;
}

}  // namespace

long long SystemWrite(int fd, const char* data, std::size_t size) {
#if defined(_WIN32)
    return _write(fd, data, static_cast<unsigned>(std::min(size, kChunk)));
#else
    return ::write(fd, data, size);
#endif
}

std::string ReplaceRefusal(const std::string& path) {
    int mode = kNewFile;
    return Refusal(path, &mode);
}

std::string ReplaceFile(const std::string& path, std::string_view data, const WriteCall& write) {
    int mode = kNewFile;
    const std::string refusal = Refusal(path, &mode);
    if (!refusal.empty())
        return refusal;
    const std::string error = WriteBeside(path, data, mode, write);
    return error.empty() ? error : "cannot be written: " + error;
}

}  // namespace qv::platform
