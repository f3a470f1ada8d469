// Loading driver libraries at run time: a complete one is called through, an
// incomplete one and a missing one are refused with a message that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#endif

#include "device.h"
#include "device_list.h"
#include "library_driver.h"
#include "file_check.h"
#include "reporter.h"
#include "session.h"

#include <memory>

namespace qv {
namespace {

using ::testing::HasSubstr;

// Runs LoadDriver against a complete library, one lacking an entry point and paths that hold no
// library, checking the returned bool, the error text and the state of the Driver it was given.
// Loaded drivers are then put into a Session, so that the count and name calls show whether the
// library is really reached. Away from Windows, a second fixture builds regular, empty, linked and
// FIFO files in a temporary folder, first for the file checks by path and by descriptor, then for
// the loader. GoogleTest makes a new fixture object for each test, so a driver loaded in one is
// not seen by the next.
class Loader : public ::testing::Test {
  protected:
    Driver driver;
};

TEST_F(Loader, CompleteLibraryResolvesAndIsCalledThrough) {
    std::string error;
    // An ASSERT, because the lines below call through the driver: a failed load ends the test here
    // and prints its reason.
    ASSERT_TRUE(LoadDriver(QV_FAKE_DRIVER, &driver, &error)) << error;
    EXPECT_TRUE(driver.ready());
    EXPECT_EQ(driver.name(), QV_FAKE_DRIVER);
    Session s(driver);
    EXPECT_EQ(GetFTDeviceCount(s), kStatusOk);
    // The fake library writes 7 for a number-only list call, so finding 7 in the session shows
    // that the call went through the library.
    EXPECT_EQ(s.DeviceCount, 7u);
}

TEST_F(Loader, LibraryStaysLoadedWhileASessionHoldsTheDriver) {
    std::string error;
    // Declared outside the block so that the session outlives the local driver it is given.
    auto session = std::make_unique<Session>();
    {
        Driver loaded;
        ASSERT_TRUE(LoadDriver(QV_FAKE_DRIVER, &loaded, &error)) << error;
        // From here two Driver objects refer to the library; the closing brace destroys the local
        // one and leaves the session's.
        session->driver = loaded;
    }
    // The last other copy is gone; the session's calls still reach the library.
    EXPECT_EQ(GetFTDeviceCount(*session), kStatusOk);
    EXPECT_EQ(session->DeviceCount, 7u);
}

TEST_F(Loader, LibraryMissingAnEntryPointIsRefusedByName) {
    std::string error;
    EXPECT_FALSE(LoadDriver(QV_FAKE_DRIVER_PARTIAL, &driver, &error));
    EXPECT_FALSE(driver.ready());
    EXPECT_THAT(error, HasSubstr(QV_FAKE_DRIVER_PARTIAL));
    // The partial build leaves out this one function, so the message has to name it as well as the
    // library.
    EXPECT_THAT(error, HasSubstr("FT_SetBitMode"));
}

TEST_F(Loader, PathThatDoesNotExistIsRefusedWithTheSystemsReason) {
    const std::string path = "/no/such/folder/libdriver-that-is-not-there.so";
    std::string error;
    EXPECT_FALSE(LoadDriver(path, &driver, &error));
    EXPECT_THAT(error, HasSubstr(path));
#if !defined(_WIN32)
    // This wording is the POSIX text for ENOENT; on Windows only the path is checked.
    EXPECT_THAT(error, HasSubstr("No such file"));
#endif
}

TEST_F(Loader, FailedLoadLeavesTheDriverAsItWas) {
    std::string error;
    ASSERT_TRUE(LoadDriver(QV_FAKE_DRIVER, &driver, &error)) << error;
    // The same Driver goes into a load that fails; it must still be ready and carry the first
    // library's name afterwards.
    EXPECT_FALSE(LoadDriver(QV_FAKE_DRIVER_PARTIAL, &driver, &error));
    EXPECT_TRUE(driver.ready());
    EXPECT_EQ(driver.name(), QV_FAKE_DRIVER);
}

TEST_F(Loader, WithoutTheDriverTheListIsEmptyAndNothingIsReportedPerCall) {
    std::string error;
    ASSERT_FALSE(LoadDriver("/no/such/driver.so", &driver, &error));
    int reports = 0;
    Session s(driver);
    // Counts every message the session passes on; the lambda holds the counter by reference, so it
    // can be read after the calls.
    s.reporter = [&](const std::string&) { ++reports; };
    DeviceNameList names;
    ListDeviceNames(s, names);
    // Listed twice because a message given per call would show up as a count of 2; the expected
    // count is 0.
    ListDeviceNames(s, names);
    EXPECT_EQ(names[0], "");
    EXPECT_EQ(reports, 0);
}

#if !defined(_WIN32)
// A folder of the test's own, removed at the end.
class FileKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "qv-files-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern holds
        // the real folder name afterwards. If it fails, GoogleTest skips the test body but still
        // runs TearDown.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;
    }
    void TearDown() override {
        // With an error_code, remove_all reports failure through it instead of throwing, so a
        // failed clean-up does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string In(const std::string& name) const { return (dir / name).string(); }
    std::filesystem::path dir;
};

// Every kind of path the programs may be given to read, looked at without
// being opened (a FIFO without a writer would otherwise block for good).
TEST_F(FileKinds, OnlyARegularFileOfKnownSizePasses) {
    std::ofstream(In("design.rbf")) << "data";
    // The temporary stream creates the file and closes it at the end of the statement, leaving a
    // length of 0.
    std::ofstream(In("empty.rbf"));
    ASSERT_EQ(mkfifo(In("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(In("design.rbf"), In("link.rbf"));
    struct Case {
        std::string path;
        bool refuseEmpty;
        FileCheck::Fault fault;
        // Matched as a substring. An empty string matches any text, so rows with "" test the fault
        // alone.
        const char* reason;  // in the reason ("" for none)
    };
    // empty.rbf appears twice: it passes with refuseEmpty false and gives Empty with it true.
    const std::vector<Case> cases = {
        {In("design.rbf"), true, FileCheck::Fault::None, ""},
        {In("link.rbf"), true, FileCheck::Fault::None, ""},
        {In("empty.rbf"), false, FileCheck::Fault::None, ""},
        {In("empty.rbf"), true, FileCheck::Fault::Empty, "it is empty"},
        {In("missing.rbf"), false, FileCheck::Fault::Missing, std::strerror(ENOENT)},
        {dir.string(), false, FileCheck::Fault::NotRegular, "it is a folder, not a regular file"},
        {In("fifo"), false, FileCheck::Fault::NotRegular,
         "it is a FIFO (a pipe), not a regular file"},
        {"/dev/null", false, FileCheck::Fault::NotRegular, "a character device"},
#if defined(__linux__)
        // Regular files by their mode, of a size that says nothing.
        {"/proc/self/status", false, FileCheck::Fault::PseudoFile,
         "it is not a regular file of known size (a file of the kernel's procfs)"},
        {"/sys/kernel/mm/transparent_hugepage/enabled", false, FileCheck::Fault::PseudoFile,
         "(a file of the kernel's sysfs)"},
#endif
    };
    for (const Case& c : cases) {
        // A kernel may not offer these files, and an absent path would not be judged a PseudoFile,
        // so such rows are skipped.
        if (c.fault == FileCheck::Fault::PseudoFile && !std::filesystem::exists(c.path))
            continue;
        const FileCheck check = CheckFileAt(c.path, c.refuseEmpty);
        EXPECT_EQ(check.fault, c.fault) << c.path << ": " << check.reason;
        EXPECT_THAT(check.reason, HasSubstr(c.reason)) << c.path;
    }
    // The same judgement as one message that names the file, and an input
    // failure: the person named a file that cannot be used.
    EXPECT_TRUE(CheckRegularFile(In("design.rbf"), "bench file", true).ok());
    struct Refusal {
        std::string path;
        std::string text;
    };
    // The opening words depend on the fault: "Cannot use" for a path that exists but is of the
    // wrong kind, "Cannot read" for one that is missing.
    const std::vector<Refusal> refusals = {
        {In("fifo"),
         "Cannot use bench file \"" + In("fifo") + "\": it is a FIFO (a pipe), not a regular file"},
        {In("missing.rbf"),
         "Cannot read bench file \"" + In("missing.rbf") + "\": " + std::strerror(ENOENT)},
    };
    for (const Refusal& r : refusals) {
        const Expected<void> usable = CheckRegularFile(r.path, "bench file", false);
        ASSERT_FALSE(usable.ok()) << r.path;
        EXPECT_EQ(usable.failure().kind, FailureKind::Input) << r.path;
        EXPECT_EQ(usable.failure().text, r.text);
        EXPECT_FALSE(usable.failure().driverStatus.has_value()) << r.path;
    }
}

TEST_F(FileKinds, AnOpenedDescriptorIsJudgedTheSameWay) {
    std::ofstream(In("design.rbf")) << "data";
    ASSERT_EQ(mkfifo(In("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        FileCheck::Fault fault;
    };
    for (const Case& c : {Case{In("design.rbf"), FileCheck::Fault::None},
                          Case{In("fifo"), FileCheck::Fault::NotRegular},
                          Case{"/proc/self/status", FileCheck::Fault::PseudoFile}}) {
        // O_NONBLOCK lets a FIFO be opened for reading with no writer; without it this open would
        // wait for one.
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
        // Empty files are refused here, but design.rbf holds the 4 bytes of "data" and so passes.
        EXPECT_EQ(CheckOpenedFile(fd, true).fault, c.fault) << c.path;
        ::close(fd);
    }
}

// The loader looks before it hands a path to the system: a FIFO, a folder
// or a file of /proc is refused at once with its reason; a link to a
// library is followed.
TEST_F(FileKinds, TheLoaderRefusesWhatIsNoLibraryFileAndFollowsALink) {
    ASSERT_EQ(mkfifo(In("libfifo.so").c_str(), 0600), 0);
    // The link's target must be an absolute path, since a relative one would be resolved from the
    // temporary folder. TearDown removes the link and not the library it points to.
    std::filesystem::create_symlink(QV_FAKE_DRIVER, In("liblink.so"));
    struct Case {
        std::string path;
        const char* reason;
    };
    for (const Case& c :
         {Case{In("libfifo.so"), "it is a FIFO (a pipe), not a regular file"},
          Case{dir.string(), "it is a folder, not a regular file"},
          Case{"/proc/self/status",
               "it is not a regular file of known size (a file of the kernel's procfs)"}}) {
        // A new Driver for each case, so that ready() reflects this load alone.
        Driver driver;
        std::string error;
        EXPECT_FALSE(LoadDriver(c.path, &driver, &error));
        // The whole message is compared, so the path and the reason must each appear once, in this
        // order, with nothing added.
        EXPECT_EQ(error, "Cannot load the driver library " + c.path + ": " + c.reason);
        EXPECT_FALSE(driver.ready());
    }
    Driver linked;
    std::string error;
    EXPECT_TRUE(LoadDriver(In("liblink.so"), &linked, &error)) << error;
    EXPECT_TRUE(linked.ready());
}
#endif

// Needs no fixture, as nothing is loaded: only the bare file name, without a folder, is compared
// for the platform being built.
TEST(DriverName, DefaultLibraryIsThePlatformsDriver) {
#if defined(_WIN32)
    EXPECT_STREQ(DefaultDriverLibraryName(), "ftd2xx.dll");
#elif defined(__APPLE__)
    EXPECT_STREQ(DefaultDriverLibraryName(), "libftd2xx.dylib");
#else
    EXPECT_STREQ(DefaultDriverLibraryName(), "libftd2xx.so");
#endif
}

}  // namespace
}  // namespace qv
