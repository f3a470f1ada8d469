// The device layer against a scripted driver: exact failure messages, the
// silent calls, the description conversions and the list and open rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device.h"
#include "device_list.h"
#include "driver.h"
#include "reporter.h"
#include "scripted_calls.h"
#include "session.h"

namespace qv {
namespace {

using test::InstallScriptedDriver;
using test::ScriptedDriver;
using test::ScriptedTable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeviceLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        script = &InstallScriptedDriver();
        s.driver = std::make_shared<TableDriver>(ScriptedTable());
        s.reporter = [this](const std::string& m) { reports.push_back(m); };
    }

    ScriptedDriver* script = nullptr;
    Session s;
    std::vector<std::string> reports;
};

// --- Failure messages -------------------------------------------------------

struct ReportingCase {
    const char* name;
    std::function<void(ScriptedDriver&, DriverStatus)> fail;  // make the call fail
    std::function<void(Session&)> call;
    const char* prefix;
};

class ReportingWrapper : public DeviceLayer, public ::testing::WithParamInterface<ReportingCase> {};

TEST_P(ReportingWrapper, FailureIsReportedAsPrefixAndStatusText) {
    const ReportingCase& c = GetParam();
    c.fail(*script, kStatusIoError);
    c.call(s);
    EXPECT_THAT(reports, ElementsAre(std::string(c.prefix) + " - General IO Error..."));
}

TEST_P(ReportingWrapper, SuccessReportsNothing) {
    GetParam().call(s);
    EXPECT_THAT(reports, IsEmpty());
}

TEST_P(ReportingWrapper, StatusAbove17NamesTheNumber) {
    const ReportingCase& c = GetParam();
    c.fail(*script, 42);
    c.call(s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], ::testing::StartsWith(c.prefix));
    EXPECT_THAT(reports[0], ::testing::HasSubstr("42"));
}

INSTANTIATE_TEST_SUITE_P(
    AllReportingWrappers, ReportingWrapper,
    ::testing::Values(
        ReportingCase{"count", [](ScriptedDriver& s, DriverStatus st) { s.count_status = st; },
                      [](Session& s) { GetFTDeviceCount(s); }, "GetFTDeviceCount"},
        ReportingCase{"open", [](ScriptedDriver& s, DriverStatus st) { s.open_status = st; },
                      [](Session& s) { Open_USB_Device_By_Device_Description(s, "X"); },
                      "Open_USB_Device_By_Device_Description"},
        ReportingCase{"close", [](ScriptedDriver& s, DriverStatus st) { s.close_status = st; },
                      [](Session& s) { CloseDevice(s); }, "FT_Close"},
        ReportingCase{"reset", [](ScriptedDriver& s, DriverStatus st) { s.reset_status = st; },
                      [](Session& s) { ResetDevice(s); }, "FT_ResetDevice"},
        ReportingCase{"baud", [](ScriptedDriver& s, DriverStatus st) { s.baud_status = st; },
                      [](Session& s) { SetDeviceBaudRate(s); }, "FT_SetBaudRate"},
        ReportingCase{"queue", [](ScriptedDriver& s, DriverStatus st) { s.queue_status = st; },
                      [](Session& s) { GetDeviceQueueStatus(s); }, "FT_GetQueueStatus"},
        ReportingCase{"write", [](ScriptedDriver& s, DriverStatus st) { s.write_status = st; },
                      [](Session& s) { WriteDeviceBuffer(s, 3); }, "FT_Write"},
        ReportingCase{"read", [](ScriptedDriver& s, DriverStatus st) { s.read_status = st; },
                      [](Session& s) { ReadDeviceBuffer(s, 3); }, "FT_Read"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusTexts, EveryKnownStatusHasItsExactText) {
    const std::vector<std::string> expected = {
        " - Invalid Handle...",
        " - Device Not Found....",
        " - Device Not Opened...",
        " - General IO Error...",
        " - Insufficient Resources...",
        " - Invalid Parameter ...",
        " - Invalid baud rate ...",
        " Device not opened for erase  ...",
        " Device not opened for write ...",
        " - Failed to write ...",
        " - EEPROM read Failed ...",
        " - EEPROM write failed ...",
        " - EEPROM erase failed ...",
        " - EEPROM not present ...",
        " - EEPROM not programmed ...",
        " - invalid Arguments ...",
        " - other error  ...",
    };
    for (DriverStatus s = 1; s <= 17; ++s) EXPECT_EQ(StatusText(s), expected[s - 1]) << s;
    EXPECT_EQ(DeviceErrorMessage("FT_Write", kStatusFailedToWrite),
              "FT_Write - Failed to write ...");
    EXPECT_EQ(DeviceErrorMessage("Open_USB_Device_By_Device_Description", kStatusDeviceNotFound),
              "Open_USB_Device_By_Device_Description - Device Not Found....");
    EXPECT_EQ(StatusText(18), " - Unknown status 18 ...");
}

TEST_F(DeviceLayer, SilentCallsNeverReport) {
    script->descriptions = {"A"};
    script->lookup_status = kStatusIoError;
    script->lookup_fails = {true};
    script->bitmode_status = kStatusIoError;
    EXPECT_EQ(GetDeviceDescriptionByIndex(s, 0), kStatusIoError);
    EXPECT_EQ(SetDeviceBitMode(s, 0x00, kBitModeMpsse), kStatusIoError);
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(DeviceLayer, FailedWriteGivesItsStatusAndTheReportedCountOrZero) {
    script->write_status = kStatusFailedToWrite;
    script->write_reports_count = false;
    WriteResult w = WriteDeviceBuffer(s, 5);
    EXPECT_EQ(w.status, kStatusFailedToWrite);
    EXPECT_EQ(w.asked, 5u);
    EXPECT_EQ(w.written, 0u);
    EXPECT_FALSE(w.complete());
    script->write_reports_count = true;
    w = WriteDeviceBuffer(s, 5);
    EXPECT_EQ(w.written, 5u);
    EXPECT_FALSE(w.complete());  // every byte counted, but the driver said it failed
    EXPECT_THAT(reports,
                ElementsAre("FT_Write - Failed to write ...", "FT_Write - Failed to write ..."));
    EXPECT_EQ(s.driverFailures, 2u);
}

TEST_F(DeviceLayer, ShortWriteWithStatusOkIsAFailureToo) {
    script->write_written = 3;  // of the 5 asked for, status 0
    const WriteResult w = WriteDeviceBuffer(s, 5);
    EXPECT_EQ(w.status, kStatusOk);
    EXPECT_EQ(w.written, 3u);
    EXPECT_FALSE(w.complete());
    EXPECT_THAT(reports, ElementsAre("FT_Write - wrote 3 of 5 bytes"));
    EXPECT_EQ(s.driverFailures, 1u);

    script->write_written = -1;
    EXPECT_TRUE(WriteDeviceBuffer(s, 5).complete());
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(DeviceLayer, WriteLargerThanTheTransmitBufferIsShort) {
    const std::uint32_t huge = static_cast<std::uint32_t>(kOutBufferSize) + 1;
    const WriteResult w = WriteDeviceBuffer(s, huge);
    ASSERT_EQ(script->calls.back().name, "FT_Write");
    EXPECT_EQ(script->calls.back().value, kOutBufferSize);
    EXPECT_EQ(w.written, kOutBufferSize);
    EXPECT_FALSE(w.complete());
}

// --- Handles and buffers ---------------------------------------------------

TEST_F(DeviceLayer, HandleKeepsEveryBitOfAPointerSizedValue) {
    // On a 64-bit system a handle above 4 GiB must reach the later calls whole.
    const auto wide = static_cast<std::uintptr_t>(~std::uintptr_t{0} - 0x1234);
    script->handle_to_give = reinterpret_cast<DriverHandle>(wide);
    ASSERT_EQ(Open_USB_Device_By_Device_Description(s, "A"), kStatusOk);
    ResetDevice(s);
    CloseDevice(s);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(script->calls[1].handle), wide);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(script->calls[2].handle), wide);
}

TEST_F(DeviceLayer, ReadNeverAsksForMoreThanTheReceiveBufferHolds) {
    const std::uint32_t huge = static_cast<std::uint32_t>(kInBufferSize) * 3;
    EXPECT_EQ(ReadDeviceBuffer(s, huge), kInBufferSize);
    ASSERT_EQ(script->calls.back().name, "FT_Read");
    EXPECT_EQ(script->calls.back().value, kInBufferSize);
}

TEST_F(DeviceLayer, ReadCountIsNeverAboveWhatWasAsked) {
    script->read_reports = 100;  // a driver that over-reports
    EXPECT_EQ(ReadDeviceBuffer(s, 3), 3u);
}

TEST_F(DeviceLayer, BaudRateIsHandedOver) {
    s.BaudRate = 3000000;
    SetDeviceBaudRate(s);
    EXPECT_EQ(script->calls.back().value, 3000000u);
}

TEST_F(DeviceLayer, WithNoDriverNothingIsCalledOrReported) {
    s.driver = nullptr;
    DeviceNameList names;
    ListDeviceNames(s, names);
    EXPECT_FALSE(OpenDeviceByName(s, ""));
    EXPECT_EQ(ReadDeviceBuffer(s, 1), 0u);
    EXPECT_THAT(names[0], IsEmpty());
    EXPECT_THAT(script->calls, IsEmpty());
    EXPECT_THAT(reports, IsEmpty());
}

// --- Description conversions -----------------------------------------------

TEST_F(DeviceLayer, ConversionsRoundTripUpTo63CharactersAndCutLongerNames) {
    const std::string s63(63, 'x');
    const std::string s64 = s63 + "y";
    StringToDeviceBuffer(s, s63);
    EXPECT_EQ(DeviceBufferToString(s), s63);
    StringToDeviceBuffer(s, s64);
    EXPECT_EQ(DeviceBufferToString(s), s63);
    StringToDeviceBuffer(s, "");
    EXPECT_EQ(s.DeviceStringBuffer[0], '\0');
    EXPECT_EQ(DeviceBufferToString(s), "");
}

TEST_F(DeviceLayer, DescriptionThatFillsTheBufferReadsBackAs63Characters) {
    script->descriptions = {"ignored"};
    script->fill_whole_buffer = true;
    ASSERT_EQ(GetDeviceDescriptionByIndex(s, 0), kStatusOk);
    EXPECT_EQ(s.DeviceDescription, std::string(63, 'Z'));
}

TEST_F(DeviceLayer, FailedLookupLeavesTheDescriptionAsItWas) {
    script->descriptions = {"First", "Second"};
    ASSERT_EQ(GetDeviceDescriptionByIndex(s, 0), kStatusOk);
    script->lookup_fails = {false, true};
    EXPECT_NE(GetDeviceDescriptionByIndex(s, 1), kStatusOk);
    EXPECT_EQ(s.DeviceDescription, "First");
}

// --- Listing ----------------------------------------------------------------

TEST_F(DeviceLayer, ListSkipsEmptyDescriptionsAndFailedLookups) {
    script->descriptions = {"A", "", "B", "C", "D"};
    script->lookup_fails = {false, false, false, true, false};
    DeviceNameList names;
    ListDeviceNames(s, names);
    EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 4),
                ElementsAre("A", "B", "D", ""));
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(DeviceLayer, ListStoresAtMost20NamesInDriverOrder) {
    for (int i = 0; i < 25; ++i) script->descriptions.push_back("Module " + std::to_string(i));
    DeviceNameList names;
    ListDeviceNames(s, names);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(names[i], "Module " + std::to_string(i));
}

TEST_F(DeviceLayer, FailedCountIsReportedAndLeavesTheListAsItWas) {
    script->count_status = kStatusIoError;
    DeviceNameList names;
    names[0] = "kept";
    ListDeviceNames(s, names);
    EXPECT_EQ(names[0], "kept");
    EXPECT_THAT(reports, ElementsAre("GetFTDeviceCount - General IO Error..."));
}

TEST_F(DeviceLayer, ListingClearsTheOpenMarkWithoutClosing) {
    script->descriptions = {"A"};
    ASSERT_TRUE(OpenDeviceByName(s, "A"));
    DeviceNameList names;
    ListDeviceNames(s, names);
    CloseDeviceIfOpen(s);
    EXPECT_EQ(script->count("FT_Close"), 0);
}

// --- Opening by description ---------------------------------------------------

TEST_F(DeviceLayer, OpensTheFirstExactMatchAndMarksItOpen) {
    script->descriptions = {"Board", "Target", "Target"};
    EXPECT_TRUE(OpenDeviceByName(s, "Target"));
    EXPECT_TRUE(s.DeviceIsOpen);
    EXPECT_EQ(script->count("FT_ListDevices/index"), 2);  // stops at the first match
    EXPECT_EQ(script->calls[3].name, "FT_OpenEx");
    EXPECT_EQ(script->calls[3].text, "Target");
    EXPECT_EQ(script->calls[3].value, kOpenByDescription);
    EXPECT_EQ(script->calls[4].name, "FT_GetQueueStatus");
    CloseDeviceIfOpen(s);
    EXPECT_EQ(script->count("FT_Close"), 1);
    EXPECT_FALSE(s.DeviceIsOpen);
}

struct NoOpenCase {
    const char* name;
    std::vector<std::string> descriptions;
    std::vector<bool> lookup_fails;
    std::string wanted;
};

class OpenRefused : public DeviceLayer, public ::testing::WithParamInterface<NoOpenCase> {};

TEST_P(OpenRefused, NothingIsOpenedAndNothingIsReported) {
    script->descriptions = GetParam().descriptions;
    script->lookup_fails = GetParam().lookup_fails;
    EXPECT_FALSE(OpenDeviceByName(s, GetParam().wanted));
    EXPECT_EQ(script->count("FT_OpenEx"), 0);
    EXPECT_FALSE(s.DeviceIsOpen);
    EXPECT_THAT(reports, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefused,
    ::testing::Values(NoOpenCase{"OtherLetterCase", {"Board A"}, {}, "board a"},
                      NoOpenCase{"NoMatch", {"A", "B"}, {}, "C"},
                      NoOpenCase{"EveryLookupFailsEvenForEmptyName", {"A", "B"}, {true, true}, ""},
                      NoOpenCase{"LastLookupFails", {"A", "B"}, {false, true}, "B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceLayer, EmptyNameWithNoModuleAttachedAttemptsTheOpen) {
    script->open_status = kStatusDeviceNotFound;
    EXPECT_FALSE(OpenDeviceByName(s, ""));
    ASSERT_EQ(script->count("FT_OpenEx"), 1);
    EXPECT_EQ(script->calls.back().text, "");
    EXPECT_THAT(reports,
                ElementsAre("Open_USB_Device_By_Device_Description - Device Not Found...."));
}

TEST_F(DeviceLayer, EmptyNameMatchesAModuleWithAnEmptyDescription) {
    script->descriptions = {"", "B"};
    EXPECT_TRUE(OpenDeviceByName(s, ""));
    EXPECT_EQ(script->calls.back().name, "FT_GetQueueStatus");
}

TEST_F(DeviceLayer, LongDescriptionsUpTo63CharactersCanBeOpened) {
    const std::string name(63, 'L');
    script->descriptions = {"Short", name};
    DeviceNameList names;
    ListDeviceNames(s, names);
    ASSERT_EQ(names[1], name);
    EXPECT_TRUE(OpenDeviceByName(s, names[1]));
    EXPECT_EQ(script->calls.back().name, "FT_GetQueueStatus");
    EXPECT_EQ(script->calls[script->calls.size() - 2].text, name);
}

TEST_F(DeviceLayer, ModuleWhoseFirstQueueQueryFailedIsStillClosed) {
    script->descriptions = {"A"};
    script->queue_status = kStatusIoError;
    EXPECT_TRUE(OpenDeviceByName(s, "A"));
    EXPECT_THAT(reports, ElementsAre("FT_GetQueueStatus - General IO Error..."));
    CloseDeviceIfOpen(s);
    EXPECT_EQ(script->count("FT_Close"), 1);
    // A second close-if-open closes nothing more.
    CloseDeviceIfOpen(s);
    EXPECT_EQ(script->count("FT_Close"), 1);
}

TEST_F(DeviceLayer, FailedOpenIsReportedAndNotMarked) {
    script->descriptions = {"A"};
    script->open_status = kStatusDeviceNotOpened;
    EXPECT_FALSE(OpenDeviceByName(s, "A"));
    EXPECT_FALSE(s.DeviceIsOpen);
    EXPECT_THAT(reports,
                ElementsAre("Open_USB_Device_By_Device_Description - Device Not Opened..."));
}

}  // namespace
}  // namespace qv
