// A folder of the running test's own, and a file read back whole, for tests
// that write files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qvtest {

// An empty folder under GoogleTest's temporary folder, named `stem`, this
// process and the running test, so that tests run at once by several
// processes (other builds on the machine among them) never share one. What a
// run of the same test left there before is removed first.
inline std::filesystem::path FreshTestDir(const std::string& stem) {
    namespace fs = std::filesystem;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
#if defined(_WIN32)
    const int pid = ::_getpid();
#else
    const int pid = static_cast<int>(::getpid());
#endif
    const fs::path dir =
        fs::path(::testing::TempDir()) / (stem + "-" + std::to_string(pid) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qvtest
