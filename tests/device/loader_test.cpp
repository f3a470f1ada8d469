// Loading driver libraries at run time: a complete one is called through, an
// incomplete one and a missing one are refused with a message that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "device.h"
#include "device_list.h"
#include "driver_loader.h"
#include "reporter.h"
#include "session.h"

#include <memory>

namespace qv {
namespace {

using ::testing::HasSubstr;

class Loader : public ::testing::Test {
protected:
    Driver driver;
};

TEST_F(Loader, CompleteLibraryResolvesAndIsCalledThrough) {
    std::string error;
    ASSERT_TRUE(LoadDriver(QV_FAKE_DRIVER, &driver, &error)) << error;
    EXPECT_TRUE(driver.ready());
    EXPECT_EQ(driver.name(), QV_FAKE_DRIVER);
    Session s(driver);
    EXPECT_EQ(GetFTDeviceCount(s), kStatusOk);
    EXPECT_EQ(s.DeviceCount, 7u);
}

TEST_F(Loader, LibraryStaysLoadedWhileASessionHoldsTheDriver) {
    std::string error;
    auto session = std::make_unique<Session>();
    {
        Driver loaded;
        ASSERT_TRUE(LoadDriver(QV_FAKE_DRIVER, &loaded, &error)) << error;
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
    EXPECT_THAT(error, HasSubstr("FT_SetBitMode"));
}

TEST_F(Loader, PathThatDoesNotExistIsRefusedWithTheSystemsReason) {
    const std::string path = "/no/such/folder/libdriver-that-is-not-there.so";
    std::string error;
    EXPECT_FALSE(LoadDriver(path, &driver, &error));
    EXPECT_THAT(error, HasSubstr(path));
#if !defined(_WIN32)
    EXPECT_THAT(error, HasSubstr("No such file"));
#endif
}

TEST_F(Loader, FailedLoadLeavesTheDriverAsItWas) {
    std::string error;
    ASSERT_TRUE(LoadDriver(QV_FAKE_DRIVER, &driver, &error)) << error;
    EXPECT_FALSE(LoadDriver(QV_FAKE_DRIVER_PARTIAL, &driver, &error));
    EXPECT_TRUE(driver.ready());
    EXPECT_EQ(driver.name(), QV_FAKE_DRIVER);
}

TEST_F(Loader, WithoutTheDriverTheListIsEmptyAndNothingIsReportedPerCall) {
    std::string error;
    ASSERT_FALSE(LoadDriver("/no/such/driver.so", &driver, &error));
    int reports = 0;
    Session s(driver);
    s.reporter = [&](const std::string&) { ++reports; };
    DeviceNameList names;
    ListDeviceNames(s, names);
    ListDeviceNames(s, names);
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
