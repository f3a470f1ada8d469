// Loading driver libraries at run time: a complete one is called through, an
// incomplete one and a missing one are refused with a message that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#if !defined(_WIN32)
#include <dlfcn.h>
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

#include "file_check.h"
#include "library_driver.h"
#include "modules.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

TEST(Loader, CompleteLibraryResolvesAndIsCalledThrough) {
    const Expected<std::shared_ptr<LibraryDriver>> loaded = LoadDriverLibrary(QV_FAKE_DRIVER);
    ASSERT_TRUE(loaded) << loaded.failure().text;
    const std::shared_ptr<LibraryDriver>& driver = *loaded;
    ASSERT_TRUE(driver);
    EXPECT_TRUE(driver->table().complete());
    EXPECT_EQ(driver->name(), QV_FAKE_DRIVER);
    // The library has none of the optional entry points.
    EXPECT_FALSE(driver->KnowsPorts());
    EXPECT_FALSE(driver->CanWait());
    EXPECT_FALSE(driver->CanSetTimeouts());
    EXPECT_FALSE(driver->CanSetLatencyTimer());
    EXPECT_NE(driver->FindEntryPoint("FT_ListDevices"), nullptr);
    EXPECT_EQ(driver->FindEntryPoint(kWaitForIoSymbol), nullptr);
    const AttachedModules list = ListModules(*driver, nullptr);
    EXPECT_TRUE(list.listed);
    EXPECT_EQ(list.count, 7u);
}

TEST(Loader, LibraryStaysLoadedWhileADriverIsHeld) {
    std::shared_ptr<Driver> held;
    {
        Expected<std::shared_ptr<LibraryDriver>> loaded = LoadDriverLibrary(QV_FAKE_DRIVER);
        ASSERT_TRUE(loaded) << loaded.failure().text;
        held = *loaded;
    }
    // The last other copy is gone; the calls still reach the library.
    const AttachedModules list = ListModules(*held, nullptr);
    EXPECT_TRUE(list.listed);
    EXPECT_EQ(list.count, 7u);
}

#if !defined(_WIN32)
// A driver library that is not a simulated one stays loaded once its last
// driver is gone: the process never unloads it, at its exit neither (the
// vendor's library joins its own thread as it is unloaded).
TEST(Loader, ARealDriverLibraryStaysLoadedForTheProcesssLife) {
    namespace fs = std::filesystem;
    const fs::path copy =
        fs::temp_directory_path() / ("qv-kept-driver-" + std::to_string(::getpid()) + ".so");
    fs::copy_file(QV_FAKE_DRIVER, copy, fs::copy_options::overwrite_existing);
    const auto loaded_now = [&] {
        void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h)
            dlclose(h);
        return h != nullptr;
    };
    ASSERT_FALSE(loaded_now());
    {
        Expected<std::shared_ptr<LibraryDriver>> loaded = LoadDriverLibrary(copy.string());
        ASSERT_TRUE(loaded) << loaded.failure().text;
        EXPECT_TRUE(ListModules(**loaded, nullptr).listed);
    }
    EXPECT_TRUE(loaded_now());
    std::error_code ec;
    fs::remove(copy, ec);
}
#endif

TEST(Loader, LibraryMissingAnEntryPointIsRefusedByName) {
    const Expected<std::shared_ptr<LibraryDriver>> loaded =
        LoadDriverLibrary(QV_FAKE_DRIVER_PARTIAL);
    ASSERT_FALSE(loaded);  // and so no driver
    EXPECT_EQ(loaded.failure().kind, FailureKind::Driver);
    EXPECT_THAT(loaded.failure().text, HasSubstr(QV_FAKE_DRIVER_PARTIAL));
    EXPECT_THAT(loaded.failure().text, HasSubstr("FT_SetBitMode"));
}

TEST(Loader, PathThatDoesNotExistIsRefusedWithTheSystemsReason) {
    const std::string path = "/no/such/folder/libdriver-that-is-not-there.so";
    const Expected<std::shared_ptr<LibraryDriver>> loaded = LoadDriverLibrary(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.failure().kind, FailureKind::Driver);
    EXPECT_THAT(loaded.failure().text, HasSubstr(path));
#if !defined(_WIN32)
    EXPECT_THAT(loaded.failure().text, HasSubstr("No such file"));
#endif
}

// A failed load (of a library that is loaded, then let go) leaves a driver
// loaded before it as it was, still called through.
TEST(Loader, FailedLoadLeavesTheDriverAsItWas) {
    Expected<std::shared_ptr<LibraryDriver>> loaded = LoadDriverLibrary(QV_FAKE_DRIVER);
    ASSERT_TRUE(loaded) << loaded.failure().text;
    EXPECT_FALSE(LoadDriverLibrary(QV_FAKE_DRIVER_PARTIAL));
    EXPECT_TRUE((*loaded)->table().complete());
    EXPECT_EQ((*loaded)->name(), QV_FAKE_DRIVER);
    const AttachedModules list = ListModules(**loaded, nullptr);
    EXPECT_TRUE(list.listed);
    EXPECT_EQ(list.count, 7u);
}

TEST(Loader, WithoutTheDriverNothingOpensAndNothingIsReportedPerCall) {
    ASSERT_FALSE(LoadDriverLibrary("/no/such/driver.so"));
    int reports = 0;
    const ErrorReporter reporter = [&](const std::string&) { ++reports; };
    for (int i = 0; i < 2; ++i) {
        const Expected<Device> device = OpenModule(nullptr, {""}, reporter);  // no driver
        ASSERT_FALSE(device);
        EXPECT_EQ(device.failure().kind, FailureKind::Driver);
    }
    EXPECT_EQ(reports, 0);
}

#if !defined(_WIN32)
// A folder of the test's own, removed at the end.
class FileKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "qv-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;
    }
    void TearDown() override {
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
    std::ofstream(In("empty.rbf"));
    ASSERT_EQ(mkfifo(In("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(In("design.rbf"), In("link.rbf"));
    struct Case {
        std::string path;
        bool refuseEmpty;
        FileCheck::Fault fault;
        const char* reason;  // in the reason ("" for none)
    };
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
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
        EXPECT_EQ(CheckOpenedFile(fd, true).fault, c.fault) << c.path;
        ::close(fd);
    }
}

// The loader looks before it hands a path to the system: a FIFO, a folder
// or a file of /proc is refused at once with its reason; a link to a
// library is followed.
TEST_F(FileKinds, TheLoaderRefusesWhatIsNoLibraryFileAndFollowsALink) {
    ASSERT_EQ(mkfifo(In("libfifo.so").c_str(), 0600), 0);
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
        const Expected<std::shared_ptr<LibraryDriver>> refused = LoadDriverLibrary(c.path);
        ASSERT_FALSE(refused) << c.path;  // and so no driver
        EXPECT_EQ(refused.failure().kind, FailureKind::Driver);
        EXPECT_EQ(refused.failure().text,
                  "Cannot load the driver library " + c.path + ": " + c.reason);
    }
    const Expected<std::shared_ptr<LibraryDriver>> linked = LoadDriverLibrary(In("liblink.so"));
    ASSERT_TRUE(linked) << linked.failure().text;
    EXPECT_TRUE((*linked)->table().complete());
}
#endif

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
