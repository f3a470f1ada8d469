// Temporary configuration files for the run tests, and a count of the
// process's open file descriptors to show that a run released its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

class TempFile {
  public:
    explicit TempFile(const std::vector<std::uint8_t>& bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A fresh, empty directory that is removed again.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Bytes 0, 1, 2, ... (mod 251, so blocks differ from each other).
std::vector<std::uint8_t> PatternBytes(std::size_t n);

// Open file descriptors of this process; -1 where that cannot be counted.
int OpenDescriptorCount();

#if !defined(_WIN32)
// How a file is changed behind a reader's back, each time with its size and
// its modification (and access) time put back as they were, so that only
// its change time, its inode or its presence tells.
enum class Tampering {
    InPlace,      // bytes rewritten in place (a build tool writing it anew)
    RenamedOver,  // a file of the same size renamed over it (an editor saving)
    Removed,      // removed
};
const char* TamperingName(Tampering how);
// Changes the file at `path` so (InPlace: `bytes` at `offset`); for InPlace,
// until the file's change time has moved off the one it had before, the
// kernel's clock for file times being coarse. False when it could not.
bool Tamper(const std::string& path, Tampering how, std::uint64_t offset = 0,
            const std::vector<std::uint8_t>& bytes = {0xDE, 0xAD, 0xBE, 0xEF});
#endif

}  // namespace qvtest
