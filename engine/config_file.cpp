#include "config_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <optional>

#include "unicode.h"
#else
#include <unistd.h>
#endif

namespace qv {
namespace {

using FileIdentity = ConfigurationFile::Identity;

#if defined(_WIN32)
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
std::uint64_t Joined(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}
// The volume, the file index and the last-write and change times of the open
// file, through its handle. Windows opens the file without sharing its
// deletion, so the name cannot be given to another file while it is open:
// the handle's file is the named one.
bool ReadIdentity(int fd, FileIdentity* id) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        errno = EIO;
        return false;
    }
    id->device = info.dwVolumeSerialNumber;
    id->inode = Joined(info.nFileIndexHigh, info.nFileIndexLow);
    id->size = Joined(info.nFileSizeHigh, info.nFileSizeLow);
    id->modifiedNs = static_cast<std::int64_t>(
        Joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    id->changedNs = static_cast<std::int64_t>(basic.ChangeTime.QuadPart);
    return true;
}
bool NamesOtherFile(const std::string&, const FileIdentity&) {
    return false;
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
std::int64_t Nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
std::int64_t ModifiedNs(const Stat& st) {
#if defined(__APPLE__)
    return Nanoseconds(st.st_mtimespec);
#else
    return Nanoseconds(st.st_mtim);
#endif
}
std::int64_t ChangedNs(const Stat& st) {
#if defined(__APPLE__)
    return Nanoseconds(st.st_ctimespec);
#else
    return Nanoseconds(st.st_ctim);
#endif
}
// The device, inode, size and modification and change times of the open file.
// The change time moves with every write and every change of the other
// times, and nothing but the kernel sets it: a file rewritten in place with
// its old modification time put back still shows a new change time.
bool ReadIdentity(int fd, FileIdentity* id) {
    Stat st{};
    if (StatFd(fd, &st) != 0)
        return false;
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
    id->size = static_cast<std::uint64_t>(st.st_size);
    id->modifiedNs = ModifiedNs(st);
    id->changedNs = ChangedNs(st);
    return true;
}
// Whether the path no longer names the file that was opened: another file
// was renamed over it, or it was removed. The open file still reads as it
// was, but it is no longer the file the person named.
bool NamesOtherFile(const std::string& path, const FileIdentity& opened) {
    Stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return true;
    return static_cast<std::uint64_t>(st.st_dev) != opened.device ||
           static_cast<std::uint64_t>(st.st_ino) != opened.inode;
}
#endif

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// `reason` in the system's words (FileErrorText), made as the call failed.
Failure Failed(const char* what, const std::string& path, const std::string& reason) {
    std::string message = std::string("Cannot ") + what + " configuration file " + Quoted(path);
    if (!reason.empty())
        message += ": " + reason;
    return Failure::Input(std::move(message));
}

}  // namespace

ConfigurationFile::~ConfigurationFile() {
    if (fd_ >= 0)
        CloseFd(fd_);
}

Expected<void> ConfigurationFile::Open(const std::string& path) {
    path_ = path;
    ClearFileError();
    const int fd = OpenForReading(path);
    if (fd < 0)
        return Failed("open", path, FileErrorText(errno));
    // Only a regular file of known size: not a FIFO (opened without waiting
    // for a writer, and not read), a folder, a device, or a file of the
    // kernel's /proc or /sys.
    const FileCheck check = CheckOpenedFile(fd, false);
    if (!check.ok()) {
        CloseFd(fd);
        if (check.fault == FileCheck::Fault::Missing)
            return Failed("find the size of", path, check.reason);
        return Failure::Input("Cannot use configuration file " + Quoted(path) + ": " +
                              check.reason);
    }
    FileIdentity opened;
    ClearFileError();
    if (!ReadIdentity(fd, &opened)) {
        const std::string reason = FileErrorText(errno);
        CloseFd(fd);
        return Failed("find the size of", path, reason);
    }
#if !defined(_WIN32)
    // A regular file never blocks; reads go back to the ordinary kind.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    fd_ = fd;
    opened_ = opened;
    return Success();
}

Expected<void> ConfigurationFile::Unchanged() {
    FileIdentity now;
    ClearFileError();
    if (fd_ < 0 || !ReadIdentity(fd_, &now))
        return Failed("find the size of", path_, FileErrorText(errno));
    // Looked at first: a file renamed over the open one, or its removal,
    // changes the open file's change time too.
    if (NamesOtherFile(path_, opened_))
        return Failure::Input("Configuration file " + Quoted(path_) +
                              " was replaced or removed while it was being sent");
    if (now != opened_)
        return Failure::Input(
            "Configuration file " + Quoted(path_) +
            " changed while it was being sent; the FPGA holds no whole version of it");
    return Success();
}

Expected<std::size_t> ConfigurationFile::Read(std::uint8_t* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ClearFileError();
        const long long r = ReadFd(fd_, buffer + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Failed("read", path_, FileErrorText(errno));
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
    ClearFileError();
    if (CloseFd(fd) != 0)
        return Failed("close", path_, FileErrorText(errno));
    return Success();
}

Expected<void> CheckConfigurationFileAt(const std::string& path, bool refuseEmpty) {
    return CheckRegularFile(path, "configuration file", refuseEmpty);
}

}  // namespace qv
