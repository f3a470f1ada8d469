#include "test_files.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace qvtest {
namespace {

std::string UniqueName(const char* stem) {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}();
    namespace fs = std::filesystem;
    const fs::path p =
        fs::temp_directory_path() / (std::string("quorvane-engine-") + stem + "-" +
                                     std::to_string(salt) + "-" + std::to_string(counter++));
    return p.string();
}

}  // namespace

TempFile::TempFile(const std::vector<std::uint8_t>& bytes) : path_(UniqueName("file")) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path_);
}

TempFile::~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

TempDir::TempDir() : path_(UniqueName("dir")) {
    std::filesystem::create_directory(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> PatternBytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

int OpenDescriptorCount() {
#ifdef __linux__
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
#else
    return -1;
#endif
}

}  // namespace qvtest
