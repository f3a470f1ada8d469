// The check of a configuration file before anything touches a module.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/missing_file_text.h"
#include "input_checks.h"

namespace fs = std::filesystem;

namespace {

using qvtest::MissingFileText;

struct FileCase {
    const char* name;
    std::string path;  // "@raw", "@empty", "@folder", "@fifo", "@missing" or a path
    std::string says;  // a part of the message; empty: the file is fine
};

class ConfigurationFileCheck : public ::testing::TestWithParam<FileCase> {
  protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quorvane-checks-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

TEST_P(ConfigurationFileCheck, RefusesWhatCannotBeSentAndSaysWhy) {
    const FileCase& c = GetParam();
    std::string path = c.path;
    if (path == "@raw") {
        path = (dir / "design.rbf").string();
        std::ofstream(path, std::ios::binary) << std::string(100, '\xFF');
    } else if (path == "@empty") {
        path = (dir / "empty.rbf").string();
        std::ofstream(path, std::ios::binary).flush();
    } else if (path == "@folder") {
        path = dir.string();
    } else if (path == "@fifo") {
#if defined(_WIN32)
        GTEST_SKIP() << "no FIFOs in the file system";
#else
        path = (dir / "fifo.rbf").string();
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
#endif
    } else if (path == "@missing") {
        path = (dir / "missing.rbf").string();
    } else if (!fs::exists(path)) {
        GTEST_SKIP() << path << " is not on this system";
    }
#if defined(_WIN32)
    // Another system's pseudo files, seen through a drive that maps its root
    // (as wine's Z: does), are ordinary files here.
    if (path.rfind("/proc/", 0) == 0 || path.rfind("/sys/", 0) == 0)
        GTEST_SKIP() << path << " is on the kernel's pseudo file systems of another system";
#endif
    const qv::Expected<void> usable = qv::app::CheckConfigurationFile(path);
    if (c.says.empty()) {
        EXPECT_TRUE(usable.ok()) << usable.failure().text;
        return;
    }
    ASSERT_FALSE(usable.ok());
    EXPECT_EQ(usable.failure().kind, qv::FailureKind::Input);
    const std::string& message = usable.failure().text;
    EXPECT_NE(message.find("\"" + path + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigurationFileCheck,
    ::testing::Values(FileCase{"RawBitstream", "@raw", ""},
                      FileCase{"Empty", "@empty", "it is empty"},
                      FileCase{"Folder", "@folder", "it is a folder"},
                      // Only looked at: a FIFO without a writer neither blocks
                      // the check nor loses data to it.
                      FileCase{"Fifo", "@fifo", "it is a FIFO"},
                      FileCase{"Missing", "@missing", MissingFileText()},
                      FileCase{"Device", "/dev/null", "it is a character device"},
                      // A regular file of size 0 that is not empty.
                      FileCase{"UnderProc", "/proc/version", "not a regular file of known size"},
                      // A regular file of a page that holds a few bytes.
                      FileCase{"UnderSys", "/sys/kernel/uevent_seqnum",
                               "not a regular file of known size"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
