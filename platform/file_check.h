// The one check of every file the programs are given to read: the
// configuration file, a bench file, a driver library. Each must be a regular
// file of a size known in advance: not a FIFO (it would block the reader, or
// lose its data to it), a folder, a device or a socket, and not a file of
// the kernel's pseudo file systems (/proc, /sys and their kind, which show a
// size of 0 or 4096 whatever they hold, and whose reads can have effects).
// Paths are looked at with stat, never opened; an open descriptor is looked
// at with fstat. Nothing here can block. On Windows paths are UTF-8.
#pragma once

#include <string>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include "failure.h"

namespace qv {

struct FileCheck {
    enum class Fault {
        None,
        Missing,     // stat failed (no such file, no access to its folder, ...): see `error`
        NotRegular,  // a folder, a FIFO, a device, a socket
        PseudoFile,  // a file of the kernel's procfs, sysfs, debugfs, ...
        Unreadable,  // no read permission
        Empty,       // no byte in it (only when asked to refuse that)
    };
    Fault fault = Fault::None;
    int error = 0;       // Missing: the system's errno (`reason` says it in the system's words)
    std::string reason;  // the end of a sentence: "it is a FIFO (a pipe), not a regular file"

    bool ok() const { return fault == Fault::None; }
};

// Forgets the failure the C runtime and the system recorded last (errno
// included), so that FileErrorText says only one that comes after.
void ClearFileError();
// The failure of a file call that has just set errno to `error`, in the
// system's own words: on Windows the text of the Windows error behind it
// (FormatMessageW, in UTF-8: "The system cannot find the file specified"),
// elsewhere, and for a failure found before the system was asked (a name
// that is not UTF-8), strerror's. Empty for 0.
std::string FileErrorText(int error);

// The file at `path` (symbolic links followed).
FileCheck CheckFileAt(const std::string& path, bool refuseEmpty);

// A file already opened as `fd` (opened without blocking, O_NONBLOCK, so
// that a FIFO did not wait for a writer). Not on Windows' descriptors of
// pseudo files, which it does not have.
FileCheck CheckOpenedFile(int fd, bool refuseEmpty);

// Whether `path` can be used as `what` ("bench file", "configuration file").
// When it cannot, an input failure whose one message names it: "Cannot use
// bench file "x.json": it is a FIFO (a pipe), not a regular file".
Expected<void> CheckRegularFile(const std::string& path, const std::string& what, bool refuseEmpty);

#if !defined(_WIN32)
// What a path that is no regular file is, from the mode lstat or stat gave:
// "a symbolic link", "a directory", "a FIFO", "a character device", "a block
// device", "a socket", else "something else". (The writer's refusals and the
// simulated module's bench messages say it so.)
const char* KindOfMode(mode_t mode);
#endif

}  // namespace qv
