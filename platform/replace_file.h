// The one way the programs write a file they are told to write (the output
// of quorvane-mkrbf, the simulated module's summary file): through a new
// temporary file beside the target, created exclusively, written, flushed to
// the disk and closed, then renamed over the target. A reader sees the old
// file or the new one, never half of one; a write that fails part way (a
// full disk, a file size limit) leaves the target as it was, byte for byte,
// and no temporary behind.
//
// Only a regular file that may be written, or nothing, is replaced: a
// folder, a FIFO, a device, a socket, a symbolic link (whatever it points
// to) or a read-only file is refused before anything is written, and stays
// as it is. The target is never opened, so nothing here blocks on a FIFO or
// writes through a link or into a device. A replaced file keeps its mode; a
// new one gets 0644 less the umask. On Windows paths are UTF-8.
//
// Between the look and the rename another program could put something else
// at the path; the rename then replaces that entry (never writing through
// it), which is as far as a path given from outside can be trusted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qv::platform {

// One write of at most `size` bytes from `data` to the open descriptor `fd`,
// as the system's write does it: the count written, or -1 with errno set.
using WriteCall = std::function<long long(int fd, const char* data, std::size_t size)>;

// The system's write.
long long SystemWrite(int fd, const char* data, std::size_t size);

// Why what is at `path` may not be replaced, as the end of a sentence that
// starts with the path ("is a FIFO, not a regular file", "is read-only"), or
// empty when it may. Looks without following a symbolic link or opening it.
std::string ReplaceRefusal(const std::string& path);

// Writes `data` in place of what is at `path`, as described above, each
// write through `write`. Returns empty when the file is in place, else why
// not, as the end of a sentence that starts with the path: the refusal, or
// "cannot be written: No space left on device".
std::string ReplaceFile(const std::string& path, std::string_view data,
                        const WriteCall& write = SystemWrite);

}  // namespace qv::platform
