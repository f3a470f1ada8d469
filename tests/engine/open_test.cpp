// The open a run's caller makes before the run (qv::OpenModule) against the
// simulated module: a name no attached module has, a driver that will not
// count the modules, and one that refuses the open. Each ends the open with
// no call on a handle that never opened, and with the text the person is
// shown; no run context is ever made for such a module.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "modules.h"
#include "sim_fixture.h"

namespace qvtest {
namespace {

class OpenTest : public SimFixture {
  protected:
    qv::Expected<qv::Device> OpenNamed(const qv::ModuleName& name) {
        return qv::OpenModule(sim, name, [this](const std::string& e) { errors.push_back(e); });
    }
};

// No attached module has the name: the module is not touched, and nothing is
// reported (the caller says it: the core's configuration run tells the
// person, its reset run does not).
struct NotAttachedCase {
    const char* name;
    qv::ModuleName module;
    const char* text;
};

void PrintTo(const NotAttachedCase& c, std::ostream* os) {
    *os << c.name;
}

class NotAttachedTest : public OpenTest, public ::testing::WithParamInterface<NotAttachedCase> {};

TEST_P(NotAttachedTest, FailsWithTheNameAndTouchesNothing) {
    const NotAttachedCase& c = GetParam();
    qv::sim::ModuleConfig config = SizedModule(3);
    config.serial = "QVE1";
    Install(config);
    const qv::Expected<qv::Device> opened = OpenNamed(c.module);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure().kind, qv::FailureKind::Module);
    EXPECT_EQ(opened.failure().text, c.text);
    EXPECT_EQ(opened.failure().text, qv::NotAttachedText(c.module));
    EXPECT_FALSE(opened.failure().driverStatus.has_value());
    EXPECT_TRUE(errors.empty()) << JoinLines(errors);
    EXPECT_TRUE(module->trace().empty());
    EXPECT_FALSE(module->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Names, NotAttachedTest,
    ::testing::Values(
        NotAttachedCase{"Description",
                        {"Some Other Module"},
                        "no attached module is described \"Some Other Module\""},
        NotAttachedCase{"SerialNumber",
                        {"QVX9", true, false},
                        "no attached module has the serial number \"QVX9\""},
        // The serial number of the module, asked for as its description.
        NotAttachedCase{
            "SerialAsDescription", {"QVE1"}, "no attached module is described \"QVE1\""},
        // The simulated driver does not say where modules are plugged in.
        NotAttachedCase{"Port",
                        {"1-1.2:A", false, true},
                        "no attached module is plugged into the USB port \"1-1.2:A\""}),
    [](const ::testing::TestParamInfo<NotAttachedCase>& info) {
        return std::string(info.param.name);
    });

// The driver fails: its one message, reported as it happened and carried by
// the failure, and no call on the module after it.
struct DriverFailureCase {
    const char* name;
    bool count_fails;
    bool open_fails;
    const char* prefix;  // of the message
    qv::DriverStatus status;
};

void PrintTo(const DriverFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverFailureTest : public OpenTest,
                          public ::testing::WithParamInterface<DriverFailureCase> {};

TEST_P(DriverFailureTest, FailsWithTheReportedMessage) {
    const DriverFailureCase& c = GetParam();
    qv::sim::ModuleConfig config = SizedModule(3);
    config.faults.count_fails = c.count_fails;
    config.faults.open_fails = c.open_fails;
    Install(config);
    const qv::Expected<qv::Device> opened = OpenNamed({kDescription});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure().kind, qv::FailureKind::Driver);
    ASSERT_EQ(errors.size(), 1u) << JoinLines(errors);
    EXPECT_EQ(errors[0].rfind(c.prefix, 0), 0u) << errors[0];
    EXPECT_EQ(opened.failure().text, errors[0]);
    EXPECT_EQ(opened.failure().driverStatus, std::optional<std::uint32_t>(c.status));
    for (const qv::sim::TraceEvent& e : module->trace())
        EXPECT_EQ(e.call, "FT_OpenEx") << "a call after the failure: " << e.call;
    EXPECT_FALSE(module->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DriverFailureTest,
    ::testing::Values(
        DriverFailureCase{"Count", true, false, "GetFTDeviceCount - ", qv::kStatusIoError},
        DriverFailureCase{"Open", false, true, "Open_USB_Device_By_Device_Description - ",
                          qv::kStatusDeviceNotOpened}),
    [](const ::testing::TestParamInfo<DriverFailureCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace qvtest
