#include "config_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <io.h>

#include <optional>

#include "unicode.h"
#else
#include <unistd.h>
#endif

namespace qv {
namespace {

#if defined(_WIN32)
using Stat = struct _stat64;
int StatFd(int fd, Stat* st) {
    return _fstat64(fd, st);
}
// The name is UTF-8; Windows opens it as UTF-16. A name that is not UTF-8
// names no file.
int OpenForReading(const std::string& path) {
    const std::optional<std::wstring> wide = platform::WideFromUtf8(path);
    if (!wide) {
        errno = EILSEQ;
        return -1;
    }
    return _wopen(wide->c_str(), _O_RDONLY | _O_BINARY);
}
long long ReadFd(int fd, void* buffer, std::size_t n) {
    return _read(fd, buffer, static_cast<unsigned>(n));
}
int CloseFd(int fd) {
    return _close(fd);
}
std::int64_t ModifiedNs(const Stat& st) {
    return static_cast<std::int64_t>(st.st_mtime) * 1000000000;
}
#else
using Stat = struct stat;
int StatFd(int fd, Stat* st) {
    return ::fstat(fd, st);
}
// Non-blocking, so that opening a FIFO with no writer does not wait for one.
int OpenForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}
long long ReadFd(int fd, void* buffer, std::size_t n) {
    return ::read(fd, buffer, n);
}
int CloseFd(int fd) {
    return ::close(fd);
}
std::int64_t ModifiedNs(const Stat& st) {
#if defined(__APPLE__)
    return static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}
#endif

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

Failure Failed(const char* what, const std::string& path, int error) {
    std::string message = std::string("Cannot ") + what + " configuration file " + Quoted(path);
    if (error != 0)
        message += std::string(": ") + std::strerror(error);
    return Failure::Input(std::move(message));
}

}  // namespace

ConfigurationFile::~ConfigurationFile() {
    if (fd_ >= 0)
        CloseFd(fd_);
}

Expected<void> ConfigurationFile::Open(const std::string& path) {
    path_ = path;
    errno = 0;
    const int fd = OpenForReading(path);
    if (fd < 0)
        return Failed("open", path, errno);
    // Only a regular file of known size: not a FIFO (opened without waiting
    // for a writer, and not read), a folder, a device, or a file of the
    // kernel's /proc or /sys.
    const FileCheck check = CheckOpenedFile(fd, false);
    if (!check.ok()) {
        CloseFd(fd);
        if (check.fault == FileCheck::Fault::Missing)
            return Failed("find the size of", path, check.error);
        return Failure::Input("Cannot use configuration file " + Quoted(path) + ": " +
                              check.reason);
    }
    Stat st{};
    if (StatFd(fd, &st) != 0) {
        const int e = errno;
        CloseFd(fd);
        return Failed("find the size of", path, e);
    }
#if !defined(_WIN32)
    // A regular file never blocks; reads go back to the ordinary kind.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    modified_ns_ = ModifiedNs(st);
    return Success();
}

Expected<void> ConfigurationFile::Unchanged() {
    Stat st{};
    if (fd_ < 0 || StatFd(fd_, &st) != 0)
        return Failed("find the size of", path_, errno);
    if (static_cast<std::uint64_t>(st.st_size) != size_ || ModifiedNs(st) != modified_ns_)
        return Failure::Input(
            "Configuration file " + Quoted(path_) +
            " changed while it was being sent; the FPGA holds no whole version of it");
    return Success();
}

Expected<std::size_t> ConfigurationFile::Read(std::uint8_t* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        errno = 0;
        const long long r = ReadFd(fd_, buffer + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Failed("read", path_, errno);
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    if (Expected<void> unchanged = Unchanged(); !unchanged)
        return unchanged.failure();
    return got;
}

Expected<void> ConfigurationFile::Close() {
    if (fd_ < 0)
        return Success();
    const int fd = fd_;
    fd_ = -1;
    errno = 0;
    if (CloseFd(fd) != 0)
        return Failed("close", path_, errno);
    return Success();
}

Expected<void> CheckConfigurationFileAt(const std::string& path, bool refuseEmpty) {
    return CheckRegularFile(path, "configuration file", refuseEmpty);
}

}  // namespace qv
