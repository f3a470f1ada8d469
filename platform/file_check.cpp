/*
 * Decides whether a file may be read as a regular file of known size, by path or by open
 * descriptor, and words the refusal when it may not. A first layer hides the platform: it stats
 * the file, tests for read permission and recognises kernel file systems on Linux. Both entry
 * points gather those facts and hand them to one judging function, so a path and a descriptor are
 * held to the same rules. Error text depends on order: the recorded errors are cleared, the system
 * call is made, and errno is copied before anything else runs.
 */
#include "file_check.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <io.h>
#include <wchar.h>
#include <windows.h>

#include <cstdlib>

#include "unicode.h"
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace qv {
namespace {

#if defined(_WIN32)
using Stat = struct _stat64;
// Names are UTF-8; Windows looks them up as UTF-16. A name that is not UTF-8
// names no file.
int StatPath(const std::string& path, Stat* st) {
    const std::optional<std::wstring> wide = platform::WideFromUtf8(path);
    if (!wide) {
        // Windows was never asked, so it has no error of its own; FileErrorText knows this value
        // and goes straight to strerror.
        errno = EILSEQ;
        return -1;
    }
    return _wstat64(wide->c_str(), st);
}
int StatFd(int fd, Stat* st) {
    return _fstat64(fd, st);
}
bool IsRegular(const Stat& st) {
    return (st.st_mode & _S_IFMT) == _S_IFREG;
}
bool CanRead(const std::string& path) {
    const std::optional<std::wstring> wide = platform::WideFromUtf8(path);
    // Mode 4 asks for read permission. A name that is not UTF-8 counts as unreadable.
    return wide && _waccess(wide->c_str(), 4) == 0;
}
const char* Kind(const Stat& st) {
    if ((st.st_mode & _S_IFMT) == _S_IFDIR)
        return "a folder";
    if ((st.st_mode & _S_IFMT) == _S_IFCHR)
        return "a device";
    return "not a regular file";
}
#else
using Stat = struct stat;
int StatPath(const std::string& path, Stat* st) {
    return ::stat(path.c_str(), st);
}
int StatFd(int fd, Stat* st) {
    return ::fstat(fd, st);
}
bool IsRegular(const Stat& st) {
    return S_ISREG(st.st_mode);
}
bool CanRead(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0;
}
const char* Kind(const Stat& st) {
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO (a pipe)";
    if (S_ISCHR(st.st_mode))
        return "a character device";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return "not a regular file";
}
#endif

// The kernel's pseudo file systems: their files show a size of 0 or a page
// whatever they hold, and reading some of them has effects. Named by the
// magic number statfs gives (as in the kernel's linux/magic.h).
struct PseudoFileSystem {
    std::uint32_t magic;
    const char* name;
};
constexpr PseudoFileSystem kPseudoFileSystems[] = {
    {0x00009FA0u, "procfs"},  {0x62656572u, "sysfs"},      {0x64626720u, "debugfs"},
    {0x74726163u, "tracefs"}, {0x73636673u, "securityfs"}, {0x62656570u, "configfs"},
    {0x0027E0EBu, "cgroup"},  {0x63677270u, "cgroup2"},    {0xDE5E81E4u, "efivarfs"},
    {0xCAFE4A11u, "bpf"},     {0x6165676Cu, "pstore"},
};

// The pseudo file system's name when the file is on one, else null.
#if defined(__linux__)
const char* PseudoFileSystemOf(std::uint64_t type) {
    // Only the low 32 bits are compared, because f_type can be a signed type: 0xCAFE4A11 widened
    // from a negative 32-bit value arrives as 0xFFFFFFFFCAFE4A11 and must still match bpf.
    for (const PseudoFileSystem& fs : kPseudoFileSystems)
        if (static_cast<std::uint32_t>(type) == fs.magic)
            return fs.name;
    return nullptr;
}
const char* PseudoAt(const char* path) {
    struct statfs fs {};
    // A failed statfs gives the same null as an ordinary file system, so the check goes on without
    // this test.
    if (::statfs(path, &fs) != 0)
        return nullptr;
    return PseudoFileSystemOf(static_cast<std::uint64_t>(fs.f_type));
}
const char* PseudoOpened(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return nullptr;
    return PseudoFileSystemOf(static_cast<std::uint64_t>(fs.f_type));
}
#else
const char* PseudoAt(const char*) {
    return nullptr;
}
const char* PseudoOpened(int) {
    return nullptr;
}
#endif

// `error` stays 0 for faults found by looking at the file rather than reported by the system.
FileCheck MakeFault(FileCheck::Fault fault, std::string reason, int error = 0) {
    FileCheck c;
    c.fault = fault;
    c.reason = std::move(reason);
    c.error = error;
    return c;
}

// A file this program may not read, in the system's words.
std::string NoReadAccessText() {
#if defined(_WIN32)
    const std::string text = platform::SystemErrorText(ERROR_ACCESS_DENIED);
    if (!text.empty())
        return text;
#endif
    return std::strerror(EACCES);
}

// What a stat result, the file system's kind and the permission say, in
// that order.
FileCheck Judge(const Stat& st, const char* pseudo, bool readable, bool refuseEmpty) {
    // Must come first: for anything but a regular file CheckFileAt passes null and false for the
    // next two facts without looking, so a folder would otherwise be reported as unreadable.
    if (!IsRegular(st))
        return MakeFault(FileCheck::Fault::NotRegular,
                         std::string("it is ") + Kind(st) + ", not a regular file");
    // Comes before the size test, since a procfs file showing size 0 would otherwise be called
    // empty although it may hold data.
    if (pseudo)
        return MakeFault(FileCheck::Fault::PseudoFile,
                         std::string("it is not a regular file of known size (a file of the "
                                     "kernel's ") +
                             pseudo + ")");
    if (!readable)
        return MakeFault(FileCheck::Fault::Unreadable, NoReadAccessText(), EACCES);
    if (refuseEmpty && st.st_size == 0)
        return MakeFault(FileCheck::Fault::Empty, "it is empty");
    return {};
}

}  // namespace

void ClearFileError() {
    errno = 0;
#if defined(_WIN32)
    // FileErrorText prefers this value to GetLastError, so one left from an earlier call would be
    // reported as the new failure.
    _doserrno = 0;
    SetLastError(ERROR_SUCCESS);
#endif
}

std::string FileErrorText(int error) {
    if (error == 0)
        return {};
#if defined(_WIN32)
    // The C runtime keeps the Windows error it made errno from; a call that
    // did not (or a name refused before any call) leaves the system's last
    // error.
    if (error != EILSEQ) {
        const unsigned long code = _doserrno != 0 ? _doserrno : GetLastError();
        if (code != ERROR_SUCCESS) {
            const std::string text = platform::SystemErrorText(code);
            if (!text.empty())
                return text;
        }
    }
#endif
    return std::strerror(error);
}

FileCheck CheckFileAt(const std::string& path, bool refuseEmpty) {
    Stat st{};
    ClearFileError();
    if (StatPath(path, &st) != 0) {
        // Copied at once, because building the text makes further calls that may change errno.
        const int e = errno;
        return MakeFault(FileCheck::Fault::Missing, FileErrorText(e), e);
    }
    const bool regular = IsRegular(st);
    return Judge(st, regular ? PseudoAt(path.c_str()) : nullptr, regular && CanRead(path),
                 refuseEmpty);
}

// Works on the descriptor alone, which stays open and remains the caller's.
FileCheck CheckOpenedFile(int fd, bool refuseEmpty) {
    Stat st{};
    ClearFileError();
    if (StatFd(fd, &st) != 0) {
        const int e = errno;
        return MakeFault(FileCheck::Fault::Missing, FileErrorText(e), e);
    }
    // Opened for reading, so readable.
    return Judge(st, IsRegular(st) ? PseudoOpened(fd) : nullptr, true, refuseEmpty);
}

Expected<void> CheckRegularFile(const std::string& path, const std::string& what,
                                bool refuseEmpty) {
    const FileCheck c = CheckFileAt(path, refuseEmpty);
    const std::string named = what + " \"" + path + "\"";
    // Failures told in the system's words become "Cannot read"; faults whose reason starts with
    // "it is" leave the switch for "Cannot use". An empty x.json checked as "bench file" gives:
    // Cannot use bench file "x.json": it is empty.
    switch (c.fault) {
        case FileCheck::Fault::None:
            return Success();
        case FileCheck::Fault::Missing:
        case FileCheck::Fault::Unreadable:
            return Failure::Input("Cannot read " + named + ": " + c.reason);
        case FileCheck::Fault::NotRegular:
        case FileCheck::Fault::PseudoFile:
        case FileCheck::Fault::Empty:
            break;
    }
    return Failure::Input("Cannot use " + named + ": " + c.reason);
}

#if !defined(_WIN32)
// The link case needs a mode from lstat, as stat follows links. A regular file's mode falls
// through to "something else", so callers rule that out first.
const char* KindOfMode(mode_t mode) {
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
#endif

}  // namespace qv
