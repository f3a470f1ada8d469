/*
 * Makes throwaway files and directories with known contents, counts this process's open
 * descriptors, and alters a file while keeping its timestamps. Both temporary classes take their
 * path from one name generator, create the entry in the constructor and delete it in the
 * destructor, so the path is good only while the object lives. The tampering code works on any
 * path by itself: it records the file's times first, then changes the file and puts those times
 * back.
 */
#include "test_files.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#endif

namespace qvtest {
namespace {

std::string UniqueName(const char* stem) {
    // One counter serves files and directories, and the salt is drawn once per process: the first
    // two names may end in -0 and -1 after the same salt. Only the name is made here, nothing on
    // disk.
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
    // The error_code overload keeps the destructor from throwing; a file that a test already
    // removed is no error.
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
    // 512 is not a multiple of 251, so the second 512-byte block starts with 10 (512 - 2 * 251),
    // not 0.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

int OpenDescriptorCount() {
#ifdef __linux__
    std::error_code ec;
    int n = 0;
    // The descriptor that the iteration itself holds is counted too, so compare two counts rather
    // than reading one as exact.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
#else
    return -1;
#endif
}

#if !defined(_WIN32)
const char* TamperingName(Tampering how) {
    switch (how) {
        case Tampering::InPlace:
            return "InPlace";
        case Tampering::RenamedOver:
            return "RenamedOver";
        case Tampering::Removed:
            return "Removed";
    }
    return "?";
}

bool Tamper(const std::string& path, Tampering how, std::uint64_t offset,
            const std::vector<std::uint8_t>& bytes) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0)
        return false;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (how == Tampering::Removed)
        return ::unlink(path.c_str()) == 0;
    if (how == Tampering::RenamedOver) {
        // Beside the original, so that the rename stays within one file system. `offset` and
        // `bytes` play no part in this case.
        const std::string other = path + ".new";
        {
            std::ofstream out(other, std::ios::binary | std::ios::trunc);
            const std::vector<std::uint8_t> same(static_cast<std::size_t>(before.st_size), 0x5A);
            out.write(reinterpret_cast<const char*>(same.data()),
                      static_cast<std::streamsize>(same.size()));
            if (!out)
                return false;
        }
        // Times are set before the rename, so the path never shows the new file with a newer
        // modification time.
        return ::utimensat(AT_FDCWD, other.c_str(), times, 0) == 0 &&
               std::rename(other.c_str(), path.c_str()) == 0;
    }
    // The kernel stamps file times from a clock that moves in ticks of some
    // milliseconds: the rewrite is repeated until the change time shows it,
    // which on any machine is within a tick or two.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Without O_TRUNC the size and the bytes outside the patch stay.
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0)
            return false;
        const bool written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(bytes.size());
        ::close(fd);
        if (!written || ::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            return false;
        // A patch reaching past the old end would have grown the file; the size comparison turns
        // that into false.
        struct stat after {};
        if (::stat(path.c_str(), &after) != 0 || after.st_size != before.st_size ||
            after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
            return false;
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    }
}
#endif

}  // namespace qvtest
