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

}  // namespace qvtest
