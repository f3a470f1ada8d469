// platform::ReplaceFile: a file is replaced whole or not at all, and only a
// regular file or nothing is replaced. The write call is the seam: a test
// makes it fail part way, as a full disk or a file size limit does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../support/test_dir.h"
#include "replace_file.h"
#include "unicode.h"

#if defined(_WIN32)
#include <winerror.h>  // not windows.h, whose ReplaceFile macro would hide ours
#else
#include <sys/stat.h>
#include <unistd.h>

#include "../support/device_node.h"
#endif

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

using qvtest::ReadAll;

// The names in `dir`, so a temporary left behind shows.
std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ReplaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = qvtest::FreshTestDir("qv-replace"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    fs::path dir_;
};

// A write call that passes `budget` bytes on, then fails with `error`
// (0: it takes nothing at all), and counts its calls. Copies share the
// budget and the count.
struct FailingWrite {
    FailingWrite(std::size_t budget, int error)
        : left(std::make_shared<std::size_t>(budget)), error(error) {}

    long long operator()(int fd, const char* data, std::size_t size) const {
        ++*calls;
        if (*left == 0) {
            errno = error;
            return error == 0 ? 0 : -1;
        }
        const long long wrote = SystemWrite(fd, data, std::min(size, *left));
        if (wrote > 0)
            *left -= static_cast<std::size_t>(wrote);
        return wrote;
    }

    std::shared_ptr<std::size_t> left;
    int error;
    std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);
};

struct PartWay {
    const char* name;
    std::size_t budget;  // bytes written before the failure
    int error;
    const char* reason;  // the end of the answer
};

void PrintTo(const PartWay& c, std::ostream* os) {
    *os << c.name;
}

class ReplaceFilePartWay : public ReplaceFileTest, public ::testing::WithParamInterface<PartWay> {};

// The old file stays byte for byte, a missing one stays missing, and no
// temporary is left beside it.
TEST_P(ReplaceFilePartWay, LeavesTheTargetAsItWasAndNothingBeside) {
    const PartWay& c = GetParam();
    const std::string old_bytes = std::string("precious\n") + '\0' + "\xff tail";
    const fs::path kept = write("keep.rbf", old_bytes);
    const fs::path absent = dir_ / "absent.rbf";
    const std::string data(3 * 1024 * 1024 + 17, '\x6a');  // more than one write call
    for (const fs::path& target : {kept, absent}) {
        SCOPED_TRACE(target.string());
        const std::string answer =
            ReplaceFile(target.string(), data, FailingWrite{c.budget, c.error});
        EXPECT_EQ(answer, std::string("cannot be written: ") + c.reason);
        EXPECT_EQ(Entries(dir_), std::vector<std::string>{"keep.rbf"});
    }
    EXPECT_EQ(ReadAll(kept), old_bytes);
}

INSTANTIATE_TEST_SUITE_P(Failures, ReplaceFilePartWay,
                         ::testing::Values(PartWay{"FullAtOnce", 0, ENOSPC, std::strerror(ENOSPC)},
                                           PartWay{"FullPartWay", 1500000, ENOSPC,
                                                   std::strerror(ENOSPC)},
                                           PartWay{"SizeLimit", 65536, EFBIG, std::strerror(EFBIG)},
                                           PartWay{"WriteTakesNothing", 10, 0, std::strerror(EIO)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplaceFileTest, SuccessReplacesTheFileAndKeepsItsMode) {
    const fs::path kept = write("keep.rbf", "old and longer than the new bytes");
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::perms mode = fs::status(kept).permissions();
    const std::string data("new\0bytes", 9);
    EXPECT_EQ(ReplaceFile(kept.string(), data), "");
    EXPECT_EQ(ReadAll(kept), data);
    EXPECT_EQ(fs::status(kept).permissions(), mode);

    const fs::path fresh = dir_ / "fresh.rbf";
    EXPECT_EQ(ReplaceFile(fresh.string(), data), "");
    EXPECT_EQ(ReadAll(fresh), data);
    EXPECT_EQ(ReplaceFile(fresh.string(), ""), "") << "an empty file is a file";
    EXPECT_EQ(ReadAll(fresh), "");
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"fresh.rbf", "keep.rbf"}));
}

TEST_F(ReplaceFileTest, AMissingFolderIsSaidAndNothingIsMade) {
    const fs::path target = dir_ / "no such folder" / "out.rbf";
    // In the system's words: Windows' own text of its error there.
#if defined(_WIN32)
    const std::string missingFolder = qv::platform::SystemErrorText(ERROR_PATH_NOT_FOUND);
#else
    const std::string missingFolder = std::strerror(ENOENT);
#endif
    EXPECT_EQ(ReplaceFile(target.string(), "x"), "cannot be written: " + missingFolder);
    EXPECT_TRUE(Entries(dir_).empty());
}

#if !defined(_WIN32)
struct Unreplaceable {
    const char* name;
    const char* refusal;
};

void PrintTo(const Unreplaceable& c, std::ostream* os) {
    *os << c.name;
}

class ReplaceFileRefuses : public ReplaceFileTest,
                           public ::testing::WithParamInterface<Unreplaceable> {
  protected:
    // The case's thing, at dir_/target (or a real device).
    fs::path make() {
        const std::string name = GetParam().name;
        const fs::path path = dir_ / "target";
        if (name == "Folder") {
            fs::create_directory(path);
            write("target/inside", "x");
        } else if (name == "Fifo") {
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        } else if (name == "NullDevice" || name == "FullDevice") {
            return qvtest::DeviceNodeLike(name == "NullDevice" ? "/dev/null" : "/dev/full",
                                          path.string());
        } else if (name == "LinkToFile") {
            write("beside", "old");
            fs::create_symlink(dir_ / "beside", path);
        } else if (name == "ReadOnly") {
            write("target", "old");
            fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
        }
        return path;
    }
};

// Refused before anything is written (the write call is never made), without
// opening the target (a FIFO with no reader does not hold the call), and the
// thing is there as it was.
TEST_P(ReplaceFileRefuses, BeforeWritingAndKeepsIt) {
    const fs::path path = make();
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << path;
    const auto entries = Entries(dir_);
    const FailingWrite write{1 << 30, 0};
    auto answer = std::async(std::launch::async,
                             [&] { return ReplaceFile(path.string(), "new bytes", write); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "ReplaceFile blocked on " << path;
    EXPECT_EQ(answer.get(), GetParam().refusal);
    EXPECT_EQ(ReplaceRefusal(path.string()), GetParam().refusal);
    EXPECT_EQ(*write.calls, 0u);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << path << " is gone";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(Entries(dir_), entries);
    if (S_ISLNK(after.st_mode) || S_ISREG(after.st_mode)) {
        EXPECT_EQ(ReadAll(path), "old");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ReplaceFileRefuses,
    ::testing::Values(Unreplaceable{"Folder", "is a directory, not a regular file"},
                      Unreplaceable{"Fifo", "is a FIFO, not a regular file"},
                      Unreplaceable{"NullDevice", "is a character device, not a regular file"},
                      Unreplaceable{"FullDevice", "is a character device, not a regular file"},
                      Unreplaceable{"LinkToFile", "is a symbolic link, not a regular file"},
                      Unreplaceable{"ReadOnly", "is read-only"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace qv::platform
