// Loading driver libraries at run time: a complete one is called through, an
// incomplete one and a missing one are refused with a message that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "device.h"
#include "device_list.h"
#include "driver_loader.h"
#include "reporter.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

class Loader : public ::testing::Test {
protected:
    void TearDown() override { UnloadDriver(); }
};

TEST_F(Loader, CompleteLibraryResolvesAndIsCalledThrough) {
    std::string error;
    ASSERT_TRUE(LoadDriver(QV_FAKE_DRIVER, &error)) << error;
    EXPECT_TRUE(DriverReady());
    DeviceCount = 0;
    EXPECT_EQ(GetFTDeviceCount(), kStatusOk);
    EXPECT_EQ(DeviceCount, 7u);
}

TEST_F(Loader, LibraryMissingAnEntryPointIsRefusedByName) {
    std::string error;
    EXPECT_FALSE(LoadDriver(QV_FAKE_DRIVER_PARTIAL, &error));
    EXPECT_FALSE(DriverReady());
    EXPECT_THAT(error, HasSubstr(QV_FAKE_DRIVER_PARTIAL));
    EXPECT_THAT(error, HasSubstr("FT_SetBitMode"));
}

TEST_F(Loader, PathThatDoesNotExistIsRefusedWithTheSystemsReason) {
    const std::string path = "/no/such/folder/libdriver-that-is-not-there.so";
    std::string error;
    EXPECT_FALSE(LoadDriver(path, &error));
    EXPECT_THAT(error, HasSubstr(path));
#if !defined(_WIN32)
    EXPECT_THAT(error, HasSubstr("No such file"));
#endif
}

TEST_F(Loader, FailedLoadReleasesTheDriverThatWasLoadedBefore) {
    std::string error;
    ASSERT_TRUE(LoadDriver(QV_FAKE_DRIVER, &error)) << error;
    EXPECT_FALSE(LoadDriver(QV_FAKE_DRIVER_PARTIAL, &error));
    EXPECT_FALSE(DriverReady());
}

TEST_F(Loader, WithoutTheDriverTheListIsEmptyAndNothingIsReportedPerCall) {
    std::string error;
    ASSERT_FALSE(LoadDriver("/no/such/driver.so", &error));
    int reports = 0;
    SetErrorReporter([&](const std::string&) { ++reports; });
    DeviceNameList names;
    ListDeviceNames(names);
    ListDeviceNames(names);
    SetErrorReporter(nullptr);
    EXPECT_EQ(names[0], "");
    EXPECT_EQ(reports, 0);
}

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
