// The configuration file as a run reads it: opened once without blocking,
// only when it is a regular file, read in blocks, and watched so that a file
// rewritten while it is being sent is noticed instead of going out half old,
// half new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.h"
#include "file_check.h"

namespace qv {

class ConfigurationFile {
  public:
    ConfigurationFile() = default;
    ~ConfigurationFile();
    ConfigurationFile(const ConfigurationFile&) = delete;
    ConfigurationFile& operator=(const ConfigurationFile&) = delete;

    // Opens the file for reading (`path` is UTF-8 on Windows). Anything but
    // a regular file of known size (a FIFO, a folder, a device, a file of
    // /proc or /sys) is refused without waiting for it. The failures of this
    // class are input failures, each with a message naming the file and the
    // reason.
    Expected<void> Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    std::uint64_t Size() const { return opened_.size; }

    // Reads up to n bytes and says how many it read; fewer only at the end
    // of the file. Fails when the read fails or the file has changed since
    // it was opened (see Unchanged).
    Expected<std::size_t> Read(std::uint8_t* buffer, std::size_t n);
    // Fails when the file has changed since it was opened: its identity
    // (device and inode; on Windows volume and file index), size,
    // modification time or change time differs, or its path names another
    // file or none (renamed over, removed). The change time is the kernel's
    // own, so a file rewritten in place whose modification time was put
    // back is noticed too.
    Expected<void> Unchanged();
    // Closes the file; fails when the close failed.
    Expected<void> Close();

    // What Unchanged compares (the times in the system's own units).
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;

        bool operator==(const Identity& o) const {
            return device == o.device && inode == o.inode && size == o.size &&
                   modifiedNs == o.modifiedNs && changedNs == o.changedNs;
        }
        bool operator!=(const Identity& o) const { return !(*this == o); }
    };

  private:
    std::string path_;
    int fd_ = -1;
    Identity opened_;
};

// Whether a path can be used as a configuration file: it must exist, be a
// regular file of known size (not a FIFO, a folder, a device or a file of the
// kernel's /proc or /sys), be readable and, when `refuseEmpty`, hold at least
// one byte. When it cannot, an input failure that names it and says why.
// Looks without opening anything that could block. (CheckRegularFile,
// file_check.h, does the same for any file the programs read.)
Expected<void> CheckConfigurationFileAt(const std::string& path, bool refuseEmpty);

}  // namespace qv
