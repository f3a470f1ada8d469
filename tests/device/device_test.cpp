// The device layer against a scripted driver: exact failure messages, the
// silent calls, the names as the driver takes and gives them, and the list
// and open rules, and the open of the module chosen from a listing that has
// changed since.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device.h"
#include "driver.h"
#include "modules.h"
#include "reporter.h"
#include "scripted_calls.h"

namespace qv {
namespace {

using test::InstallScriptedDriver;
using test::ScriptedDriver;
using test::ScriptedTable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The members are public because the case lambdas further down get a DeviceLayer& and use script,
// driver, Open and Module from outside the class. A test sets statuses and names on script, makes
// its calls through a Device or ListModules, then compares the calls the script recorded and the
// messages gathered in reports. The table driver is built with the fixture, before SetUp installs
// the script that its calls end up in.
struct DeviceLayer : public ::testing::Test {
    void SetUp() override { script = &InstallScriptedDriver(); }

    // The callback holds this, so a device given one must end before the fixture does. Messages of
    // several devices in one test land in the same list, in the order they were made.
    ErrorReporter Reporter() {
        return [this](const std::string& m) { reports.push_back(m); };
    }
    // The module behind the scripted driver's handle, as an open leaves it,
    // without the open's calls.
    Device Module() { return Device(driver, script->handle_to_give, Reporter()); }
    // Goes through the whole open: the count, the lookups, the open by description and the first
    // queue query. Tests that count calls have to allow for each of these steps.
    Expected<Device> Open(const std::string& name) {
        return OpenModule(driver, {name}, Reporter());
    }

    ScriptedDriver* script = nullptr;
    std::shared_ptr<Driver> driver = std::make_shared<TableDriver>(ScriptedTable());
    std::vector<std::string> reports;
};

// --- Failure messages -------------------------------------------------------

struct ReportingCase {
    // Becomes part of the gtest test name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    // Only sets a status on the script; the call itself is made afterwards through call.
    std::function<void(ScriptedDriver&, DriverStatus)> fail;  // make the call fail
    // Makes the call; the message its result carries (empty when it
    // succeeded), or none for a call whose result carries none.
    std::function<std::optional<std::string>(DeviceLayer&)> call;
    // The start of the message, which is not always the name of the driver's entry point: a failed
    // count is recorded by the script as "FT_ListDevices/count" but reported as
    // "GetFTDeviceCount".
    const char* prefix;
};

// DeviceLayer already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ReportingCall : public DeviceLayer, public ::testing::WithParamInterface<ReportingCase> {};

TEST_P(ReportingCall, FailureIsReportedAsPrefixAndStatusTextAndCarriedInTheResult) {
    const ReportingCase& c = GetParam();
    // The status must be set before the call is made. In the open cases the steps ahead of the
    // failing one still succeed, so the open gets as far as the step under test.
    c.fail(*script, kStatusIoError);
    const std::optional<std::string> message = c.call(*this);
    const std::string expected = std::string(c.prefix) + " - General IO Error...";
    // Exactly one report is allowed. In the close case the temporary device ends right after its
    // failed Close, so this also shows that its destructor does not close and report again.
    EXPECT_THAT(reports, ElementsAre(expected));
    if (message) {
        EXPECT_EQ(*message, expected);
    }
}

TEST_P(ReportingCall, SuccessReportsNothing) {
    // Nothing is set to fail here, so the script answers with its default statuses. This also
    // checks that each call lambda prepares what it needs to succeed.
    const std::optional<std::string> message = GetParam().call(*this);
    EXPECT_THAT(reports, IsEmpty());
    if (message) {
        EXPECT_THAT(*message, IsEmpty());
    }
}

TEST_P(ReportingCall, StatusAbove17NamesTheNumber) {
    const ReportingCase& c = GetParam();
    // 42 lies outside the known statuses 1 to 17. Only the prefix and the number are checked here;
    // the exact wording for an unknown number is checked in StatusTexts with 18.
    c.fail(*script, 42);
    const std::optional<std::string> message = c.call(*this);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], ::testing::StartsWith(c.prefix));
    EXPECT_THAT(reports[0], ::testing::HasSubstr("42"));
    if (message) {
        EXPECT_EQ(*message, reports[0]);
    }
}

// Brings an open into the form the cases return: empty when it succeeded, as the success test
// expects, and otherwise the failure's text, which must equal the reported message.
std::string OpenedOrWhy(const Expected<Device>& d) {
    return d ? std::string() : d.failure().text;
}

INSTANTIATE_TEST_SUITE_P(
    AllReportingCalls, ReportingCall,
    ::testing::Values(
        ReportingCase{"listCount", [](ScriptedDriver& s, DriverStatus st) { s.count_status = st; },
                      [](DeviceLayer& t) -> std::optional<std::string> {
                          // The list that comes back carries no message, so the case returns none
                          // and the tests check the reports alone.
                          ListModules(*t.driver, t.Reporter());
                          return std::nullopt;
                      },
                      "GetFTDeviceCount"},
        ReportingCase{"openCount", [](ScriptedDriver& s, DriverStatus st) { s.count_status = st; },
                      [](DeviceLayer& t) -> std::optional<std::string> {
                          // In the success test the open must find a module with this name, or it
                          // would fail with the text for a module not attached. When the count
                          // fails, the name is never looked up.
                          t.script->descriptions = {"X"};
                          return OpenedOrWhy(t.Open("X"));
                      },
                      "GetFTDeviceCount"},
        ReportingCase{"open", [](ScriptedDriver& s, DriverStatus st) { s.open_status = st; },
                      [](DeviceLayer& t) -> std::optional<std::string> {
                          // The open reaches FT_OpenEx only after a lookup has matched the name;
                          // without a module "X" the status set for the open would never be
                          // returned.
                          t.script->descriptions = {"X"};
                          return OpenedOrWhy(t.Open("X"));
                      },
                      "Open_USB_Device_By_Device_Description"},
        ReportingCase{
            "close", [](ScriptedDriver& s, DriverStatus st) { s.close_status = st; },
            [](DeviceLayer& t) -> std::optional<std::string> { return t.Module().Close().message; },
            "FT_Close"},
        ReportingCase{"reset", [](ScriptedDriver& s, DriverStatus st) { s.reset_status = st; },
                      [](DeviceLayer& t) -> std::optional<std::string> {
                          // The device is a temporary that closes itself at the end of this
                          // statement, after the message has been taken. That close succeeds, so
                          // it adds no report of its own.
                          return t.Module().ResetDevice().message;
                      },
                      "FT_ResetDevice"},
        ReportingCase{"baud", [](ScriptedDriver& s, DriverStatus st) { s.baud_status = st; },
                      [](DeviceLayer& t) -> std::optional<std::string> {
                          return t.Module().SetBaudRate(3000000).message;
                      },
                      "FT_SetBaudRate"},
        ReportingCase{"queue", [](ScriptedDriver& s, DriverStatus st) { s.queue_status = st; },
                      [](DeviceLayer& t) -> std::optional<std::string> {
                          return t.Module().GetQueueStatus().message;
                      },
                      "FT_GetQueueStatus"},
        ReportingCase{"write", [](ScriptedDriver& s, DriverStatus st) { s.write_status = st; },
                      [](DeviceLayer& t) -> std::optional<std::string> {
                          const std::uint8_t data[3] = {1, 2, 3};
                          return t.Module().Write(data, 3).message;
                      },
                      "FT_Write"},
        ReportingCase{"read", [](ScriptedDriver& s, DriverStatus st) { s.read_status = st; },
                      [](DeviceLayer& t) -> std::optional<std::string> {
                          std::uint8_t buffer[3] = {};
                          return t.Module().Read(buffer, 3).message;
                      },
                      "FT_Read"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusTexts, EveryKnownStatusHasItsExactText) {
    // In status order from 1, so status 4 is expected[3], " - General IO Error...". The spacing is
    // uneven and two texts have no dash; the comparison is exact, so tidying an entry here makes
    // the test fail.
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
    // Status 0 is success and has no entry. The 17 entries cover exactly this range: a higher
    // bound needs more entries, or the index runs past the end of the vector.
    for (DriverStatus s = 1; s <= 17; ++s) EXPECT_EQ(StatusText(s), expected[s - 1]) << s;
    // The message is the prefix followed directly by the status text, which brings its own
    // separator.
    EXPECT_EQ(DeviceErrorMessage("FT_Write", kStatusFailedToWrite),
              "FT_Write - Failed to write ...");
    EXPECT_EQ(DeviceErrorMessage("Open_USB_Device_By_Device_Description", kStatusDeviceNotFound),
              "Open_USB_Device_By_Device_Description - Device Not Found....");
    EXPECT_EQ(StatusText(18), " - Unknown status 18 ...");
}

TEST_F(DeviceLayer, SilentCallsNeverReport) {
    script->descriptions = {"A"};
    script->lookup_status = kStatusIoError;
    // Marks by position which lookups fail. The failed one keeps its place in the list,
    // undescribed, and the listing as a whole still counts as listed.
    script->lookup_fails = {true};
    script->bitmode_status = kStatusIoError;
    const AttachedModules list = ListModules(*driver, Reporter());
    ASSERT_TRUE(list.listed);
    ASSERT_EQ(list.modules.size(), 1u);
    EXPECT_FALSE(list.modules[0].described);
    Device d = Module();
    // The status reaches the caller in the result only, so code that sets the bit mode has to look
    // at the result: no report will tell of the failure.
    const CallResult bitMode = d.SetBitMode(0x00, kBitModeMpsse);
    EXPECT_EQ(bitMode.status, kStatusIoError);
    EXPECT_FALSE(bitMode.ok());
    // The scripted driver cannot wait: nothing is waited for, nothing said.
    EXPECT_FALSE(d.CanWait());
    const WaitResult wait = d.WaitForIo(10);
    EXPECT_EQ(wait.status, kStatusOtherError);
    EXPECT_EQ(wait.events, 0u);
    // The last recorded call is still the bit mode one, which shows that the wait was answered
    // without reaching the driver.
    EXPECT_EQ(script->calls.back().name, "FT_SetBitMode");
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(DeviceLayer, FailedWriteGivesItsStatusAndTheReportedCountOrZero) {
    const std::uint8_t data[5] = {1, 2, 3, 4, 5};
    Device d = Module();
    script->write_status = kStatusFailedToWrite;
    // The first write fails without giving a count, and the result must then say 0. The second
    // fails with a count of all 5 bytes, and is still not complete.
    script->write_reports_count = false;
    WriteResult w = d.Write(data, 5);
    EXPECT_EQ(w.status, kStatusFailedToWrite);
    EXPECT_EQ(w.message, "FT_Write - Failed to write ...");
    EXPECT_EQ(w.asked, 5u);
    EXPECT_EQ(w.written, 0u);
    EXPECT_FALSE(w.complete());
    script->write_reports_count = true;
    w = d.Write(data, 5);
    EXPECT_EQ(w.written, 5u);
    EXPECT_FALSE(w.complete());  // every byte counted, but the driver said it failed
    // One report for each of the two writes: a repeated message is not held back.
    EXPECT_THAT(reports,
                ElementsAre("FT_Write - Failed to write ...", "FT_Write - Failed to write ..."));
}

TEST_F(DeviceLayer, ShortWriteWithStatusOkIsAFailureToo) {
    const std::uint8_t data[5] = {1, 2, 3, 4, 5};
    Device d = Module();
    script->write_written = 3;  // of the 5 asked for, status 0
    const WriteResult w = d.Write(data, 5);
    // The driver's own status stays in the result even though the write counts as failed. Callers
    // must go by ok() or complete(), since the status alone would pass 3 of 5 bytes as success.
    EXPECT_EQ(w.status, kStatusOk);
    EXPECT_EQ(w.written, 3u);
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.complete());
    EXPECT_EQ(w.message, "the module stopped taking data: FT_Write returned after 3 of 5 bytes");
    EXPECT_THAT(
        reports,
        ElementsAre("the module stopped taking data: FT_Write returned after 3 of 5 bytes"));

    // With -1 the script goes back to taking everything it is asked to. The full write succeeds on
    // the same device, and the report count stays at the 1 of the short write.
    script->write_written = -1;
    EXPECT_TRUE(d.Write(data, 5).complete());
    EXPECT_EQ(reports.size(), 1u);
}

// --- Write limits and the latency timer ---------------------------------------

struct TimeoutCase {
    const char* name;
    // Each byte takes eight clock periods, so the time is this count times 8 divided by dclkHz.
    std::uint64_t inFlightBytes;
    std::uint32_t dclkHz;
    // The whole limit, margin included.
    std::uint32_t expectedMs;
};

class WriteLimits : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WriteLimits, AreTheDclkTimeOfTheBytesInFlightRoundedUpPlusTheMargin) {
    const TimeoutCase& c = GetParam();
    // For 77824 bytes at 6 MHz: 622592 bits take 103.77 ms, rounded up to 104, plus the margin. A
    // rate of 0 gives the margin alone instead of a division by zero.
    const DriverTimeouts t = TimeoutsFor(c.inFlightBytes, c.dclkHz);
    EXPECT_EQ(t.writeMs, c.expectedMs);
    // Reading gets the same limit as writing, although the time is worked out from the bytes going
    // out.
    EXPECT_EQ(t.readMs, c.expectedMs);
}

// Further sums behind the rows: 622592 bits at 30 MHz take 20.75 ms, so 21; 4608 bytes at 100 kHz
// take 368.64 ms, so 369; 65536 bytes at 1 kHz take exactly 524288 ms, with nothing to round. The
// last row is 2^43 bits at 1 Hz, far more milliseconds than 32 bits hold, and must be cut to the
// largest value and not wrap to a small one.
INSTANTIATE_TEST_SUITE_P(
    RatesAndSizes, WriteLimits,
    ::testing::Values(TimeoutCase{"NoData", 0, 0, kTimeoutMarginMs},
                      TimeoutCase{"NoRate", 4096, 0, kTimeoutMarginMs},
                      // One byte at 1 MHz is 8 us: a whole millisecond.
                      TimeoutCase{"OneByteRoundsUp", 1, 1000000, kTimeoutMarginMs + 1},
                      // The streamed run's 3 writes of 48 blocks and the chip's 4 KiB.
                      TimeoutCase{"Streamed6MHz", 73728 + 4096, 6000000, kTimeoutMarginMs + 104},
                      TimeoutCase{"Streamed30MHz", 73728 + 4096, 30000000, kTimeoutMarginMs + 21},
                      TimeoutCase{"Exact100kHz", 512 + 4096, 100000, kTimeoutMarginMs + 369},
                      TimeoutCase{"SlowClockLongWrite", 65536, 1000, kTimeoutMarginMs + 524288},
                      TimeoutCase{"CutToTheLargestLimit", std::uint64_t{1} << 40, 1, UINT32_MAX}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// What the optional entry points were called with.
struct LimitCalls {
    // Counts the calls, so that a test can tell one call from none or from a repeated one. The
    // values beside it are those of the latest call.
    int timeouts = 0;
    DriverDword readMs = 0, writeMs = 0;
    int latency = 0;
    DriverByte latencyMs = 0;
    // What both recorders return; a test sets it to an error to play a driver that refuses.
    DriverStatus answer = kStatusOk;
};
// Global because the driver takes plain function pointers, which cannot carry a fixture with them.
// It outlives each test, so LimitedModule::SetUp has to reset it.
LimitCalls g_limits;

// The read limit comes before the write limit. The call is recorded before it is answered, so a
// refused one counts as well.
DriverStatus QV_DRIVER_CALL RecordTimeouts(DriverHandle, DriverDword readMs, DriverDword writeMs) {
    ++g_limits.timeouts;
    g_limits.readMs = readMs;
    g_limits.writeMs = writeMs;
    return g_limits.answer;
}

DriverStatus QV_DRIVER_CALL RecordLatency(DriverHandle, DriverByte ms) {
    ++g_limits.latency;
    g_limits.latencyMs = ms;
    return g_limits.answer;
}

// A DeviceLayer whose driver also has the two optional entry points, both leading to the recorders
// that fill g_limits.
struct LimitedModule : public DeviceLayer {
    void SetUp() override {
        // Must come first: it installs the script, which the last line of this method writes to.
        DeviceLayer::SetUp();
        // Without this, counts and a refusing answer left by an earlier test in the same process
        // would carry over and break the checks for exactly one call.
        g_limits = LimitCalls{};
        OptionalEntryPoints optional;
        optional.setTimeouts = &RecordTimeouts;
        optional.setLatencyTimer = &RecordLatency;
        // Takes the place of the plain driver built with the fixture. Module and Open read the
        // driver member at each call, so from here on they hand out devices with limits.
        driver = std::make_shared<TableDriver>(ScriptedTable(), optional);
        script->descriptions = {"A"};
    }
};

TEST_F(LimitedModule, TheOpenSetsTheLatencyTimerAndTheMarginAsLimits) {
    Expected<Device> d = Open("A");
    ASSERT_TRUE(d) << d.failure().text;
    EXPECT_TRUE(d->CanSetTimeouts());
    EXPECT_TRUE(d->CanSetLatencyTimer());
    EXPECT_EQ(g_limits.latency, 1);
    EXPECT_EQ(g_limits.latencyMs, kModuleLatencyTimerMs);
    EXPECT_EQ(g_limits.timeouts, 1);
    // The open has no data in flight, so the limits are the margin alone, as in the NoData row
    // above.
    EXPECT_EQ(g_limits.readMs, kTimeoutMarginMs);
    EXPECT_EQ(g_limits.writeMs, kTimeoutMarginMs);
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(LimitedModule, AShortWriteSaysTheModuleStoppedTakingDataWithinItsLimit) {
    Device d = Module();
    // The read limit comes first, then the write limit. The two differ so that the message below,
    // with its 1234 ms, shows which of them a write quotes.
    ASSERT_TRUE(d.SetTimeouts({1500, 1234}).ok());
    const std::uint8_t data[5] = {1, 2, 3, 4, 5};
    script->write_written = 2;
    const WriteResult w = d.Write(data, 5);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.message,
              "the module stopped taking data: FT_Write returned after 2 of 5 bytes "
              "(its time limit is 1234 ms)");
    EXPECT_THAT(reports, ElementsAre(w.message));
    // Whether a write is inside the driver is known process-wide; none is now.
    EXPECT_EQ(WriteInDriverForMs(), -1);
    // The limit of the last write stays readable after that write has returned, so it does not by
    // itself mean that a write is going on.
    EXPECT_EQ(WriteInDriverLimitMs(), 1234u);
}

TEST_F(LimitedModule, RefusedLimitsAreNotReportedAndNotClaimed) {
    g_limits.answer = kStatusIoError;
    Device d = Module();
    const CallResult set = d.SetTimeouts({1500, 1234});
    // The refusal is in the result and goes unreported, so the caller decides whether it matters.
    EXPECT_EQ(set.status, kStatusIoError);
    EXPECT_EQ(d.SetLatencyTimer(2).status, kStatusIoError);
    EXPECT_THAT(reports, IsEmpty());
    const std::uint8_t data[5] = {1, 2, 3, 4, 5};
    script->write_written = 2;
    // The message leaves out the time limit, because the driver never took the 1234 ms on.
    EXPECT_EQ(d.Write(data, 5).message,
              "the module stopped taking data: FT_Write returned after 2 of 5 bytes");
}

TEST_F(DeviceLayer, ADriverWithoutLimitsIsNotAskedForThem) {
    Device d = Module();
    EXPECT_FALSE(d.CanSetTimeouts());
    EXPECT_FALSE(d.CanSetLatencyTimer());
    // The base fixture's table has no optional entry points. The call fails with a status and does
    // not pretend to have set anything, so callers can ask CanSetTimeouts first.
    EXPECT_EQ(d.SetTimeouts({1, 1}).status, kStatusOtherError);
    EXPECT_EQ(d.SetLatencyTimer(2).status, kStatusOtherError);
    EXPECT_THAT(reports, IsEmpty());
}

// --- Handles ------------------------------------------------------------------

TEST_F(DeviceLayer, HandleKeepsEveryBitOfAPointerSizedValue) {
    // On a 64-bit system a handle above 4 GiB must reach the later calls whole.
    const auto wide = static_cast<std::uintptr_t>(~std::uintptr_t{0} - 0x1234);
    // On a 64-bit system the value is 0xFFFFFFFFFFFFEDCB. Passing through a 32-bit integer
    // anywhere on the way would lose its upper half, and the comparisons below would fail.
    script->handle_to_give = reinterpret_cast<DriverHandle>(wide);
    script->descriptions = {"A"};
    Expected<Device> d = Open("A");
    ASSERT_TRUE(d) << d.failure().text;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d->handle()), wide);
    d->ResetDevice();
    d->Close();
    EXPECT_THAT(script->names(),
                ElementsAre("FT_ListDevices/count", "FT_ListDevices/index", "FT_OpenEx",
                            "FT_GetQueueStatus", "FT_ResetDevice", "FT_Close"));
    // The first three calls, the count, the lookup and the open, are made before there is a
    // handle. The later ones must all carry it.
    for (std::size_t i = 3; i < script->calls.size(); ++i)
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(script->calls[i].handle), wide)
            << script->calls[i].name;
}

TEST_F(DeviceLayer, ReadCountIsNeverAboveWhatWasAsked) {
    // The count is cut to the 3 bytes asked for. A caller that looped up to 100 would run past the
    // end of its buffer.
    script->read_reports = 100;  // a driver that over-reports
    std::uint8_t buffer[3] = {};
    const ReadResult r = Module().Read(buffer, 3);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.got, 3u);
}

TEST_F(DeviceLayer, BaudRateIsHandedOver) {
    Module().SetBaudRate(3000000);
    // The first call and not the last: the temporary device closes itself at the end of the
    // statement above, which adds FT_Close to the list.
    ASSERT_EQ(script->calls.front().name, "FT_SetBaudRate");
    EXPECT_EQ(script->calls.front().value, 3000000u);
}

TEST_F(DeviceLayer, QueueCountIsGivenOnlyWhenTheQueryWorked) {
    Device d = Module();
    script->queue_bytes = 7;
    EXPECT_EQ(d.GetQueueStatus().bytes, 7u);
    // The script still has 7 bytes to give. The 0 shows that the count is dropped when the status
    // says the query failed.
    script->queue_status = kStatusIoError;
    EXPECT_EQ(d.GetQueueStatus().bytes, 0u);
}

TEST_F(DeviceLayer, WithNoDriverNothingIsCalledOrReported) {
    const Expected<Device> d = OpenModule(nullptr, {""}, Reporter());
    ASSERT_FALSE(d);
    // The kind is Driver, not Module, so a caller can tell that there was no driver to ask from a
    // module that is not attached.
    EXPECT_EQ(d.failure().kind, FailureKind::Driver);
    EXPECT_THAT(script->calls, IsEmpty());
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(DeviceLayer, WithNoModuleEveryCallFailsAndNothingIsCalledOrReported) {
    // A default-made device holds no handle. It answers its calls itself with an invalid handle
    // status, and does so without reporting.
    Device none;
    EXPECT_FALSE(none.isOpen());
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(none.ResetDevice().status, kStatusInvalidHandle);
    EXPECT_EQ(none.SetBaudRate(3000000).status, kStatusInvalidHandle);
    EXPECT_EQ(none.GetQueueStatus().status, kStatusInvalidHandle);
    const WriteResult w = none.Write(buffer, 4);
    EXPECT_EQ(w.message, "FT_Write - Invalid Handle...");
    EXPECT_FALSE(w.complete());
    const ReadResult r = none.Read(buffer, 4);
    EXPECT_EQ(r.status, kStatusInvalidHandle);
    EXPECT_EQ(r.got, 0u);
    EXPECT_EQ(none.SetBitMode(0x00, kBitModeMpsse).status, kStatusInvalidHandle);
    EXPECT_FALSE(none.WaitForIo(0).ok());
    // Close is the exception: with nothing open it succeeds, so a caller may close without
    // checking first.
    EXPECT_TRUE(none.Close().ok());  // nothing to close
    EXPECT_THAT(script->calls, IsEmpty());
    EXPECT_THAT(reports, IsEmpty());
}

// --- Closing --------------------------------------------------------------------

TEST_F(DeviceLayer, AnOpenModuleIsClosedOnceWhoeverEndsUpHoldingIt) {
    {
        Device first = Module();
        // The move hands over the duty to close. When the block ends both devices are destroyed,
        // but only second still holds the module, which gives the single FT_Close counted below.
        Device second = std::move(first);
        EXPECT_FALSE(first.isOpen());  // NOLINT(bugprone-use-after-move): what a move leaves
        EXPECT_TRUE(second.isOpen());
        EXPECT_EQ(script->count("FT_Close"), 0);
    }
    EXPECT_EQ(script->count("FT_Close"), 1);

    // A device given another module closes its own first.
    script->calls.clear();
    {
        Device held = Module();
        // The right-hand device is made first, then the assignment closes the module held before.
        // The emptied temporary closes nothing, so the count is 1 here, 2 after the Close below,
        // and still 2 once the block has ended.
        held = Module();
        EXPECT_EQ(script->count("FT_Close"), 1);
        EXPECT_TRUE(held.isOpen());
        held.Close();
        EXPECT_FALSE(held.isOpen());
    }
    EXPECT_EQ(script->count("FT_Close"), 2);
    EXPECT_THAT(reports, IsEmpty());
}

// --- Names as the driver takes and gives them ------------------------------------

TEST_F(DeviceLayer, DescriptionThatFillsTheBufferReadsBackAs63Characters) {
    // Only gives the list its one module. With fill_whole_buffer set, the text read back is the
    // run of Z expected below and not this name.
    script->descriptions = {"ignored"};
    script->fill_whole_buffer = true;
    const AttachedModules list = ListModules(*driver, Reporter());
    ASSERT_EQ(list.modules.size(), 1u);
    EXPECT_TRUE(list.modules[0].described);
    EXPECT_EQ(list.modules[0].description, std::string(kMaxDescriptionLength, 'Z'));
    // The text read back is the one handed to the open.
    Expected<Device> d = Open(std::string(kMaxDescriptionLength, 'Z'));
    ASSERT_TRUE(d) << d.failure().text;
    // The last call is the queue query that follows every successful open, so the open itself is
    // the one before it.
    EXPECT_EQ(script->calls[script->calls.size() - 2].name, "FT_OpenEx");
    EXPECT_EQ(script->calls[script->calls.size() - 2].text, std::string(63, 'Z'));
}

TEST_F(DeviceLayer, LongDescriptionsUpTo63CharactersCanBeListedAndOpened) {
    const std::string name(63, 'L');
    // The short name comes first so that the long one is found at a later position, after the text
    // of another module has been read.
    script->descriptions = {"Short", name};
    const std::vector<std::string> names = ListModules(*driver, Reporter()).Descriptions();
    ASSERT_THAT(names, ElementsAre("Short", name));
    Expected<Device> d = Open(names[1]);
    ASSERT_TRUE(d) << d.failure().text;
    EXPECT_EQ(script->calls.back().name, "FT_GetQueueStatus");
    EXPECT_EQ(script->calls[script->calls.size() - 2].text, name);
}

TEST_F(DeviceLayer, NameLongerThanTheDriverGivesMatchesNoModule) {
    // The driver gives at most 63 characters: a longer name is not one of
    // them, even when its first 63 are.
    const std::string name(63, 'L');
    script->descriptions = {name};
    const Expected<Device> d = Open(name + "M");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.failure().kind, FailureKind::Module);
    // The open is not tried with a shortened name, which would have reached the module that has
    // those 63 characters.
    EXPECT_EQ(script->count("FT_OpenEx"), 0);
}

// --- Listing --------------------------------------------------------------------

TEST_F(DeviceLayer, ListSkipsEmptyDescriptionsAndFailedLookups) {
    // Position 1 has an empty description and the lookup at position 3 fails. Both keep their
    // places, so count and modules stay at 5, while Descriptions() leaves them out and gives three
    // names.
    script->descriptions = {"A", "", "B", "C", "D"};
    script->lookup_fails = {false, false, false, true, false};
    const AttachedModules list = ListModules(*driver, Reporter());
    EXPECT_TRUE(list.listed);
    EXPECT_EQ(list.count, 5u);
    ASSERT_EQ(list.modules.size(), 5u);
    EXPECT_THAT(list.Descriptions(), ElementsAre("A", "B", "D"));
    EXPECT_FALSE(list.modules[1].described);
    // Modules without a description are not counted as being described by the empty string.
    // Opening by an empty name goes by another rule, tested further down.
    EXPECT_EQ(list.CountDescribed(""), 0);
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(DeviceLayer, FailedLookupLeavesThatModuleUndescribed) {
    // Not with the name of the module looked up before it.
    script->descriptions = {"First", "Second"};
    script->lookup_fails = {false, true};
    const AttachedModules list = ListModules(*driver, Reporter());
    ASSERT_EQ(list.modules.size(), 2u);
    EXPECT_EQ(list.modules[0].description, "First");
    EXPECT_FALSE(list.modules[1].described);
    EXPECT_EQ(list.modules[1].description, "");
    // 1 and not 2: a failed lookup that kept the text of the one before would make "First" look
    // like the name of two modules.
    EXPECT_EQ(list.CountDescribed("First"), 1);
}

TEST_F(DeviceLayer, ListHasEveryModuleInDriverOrder) {
    for (int i = 0; i < 25; ++i) script->descriptions.push_back("Module " + std::to_string(i));
    const AttachedModules list = ListModules(*driver, Reporter());
    ASSERT_EQ(list.modules.size(), 25u);
    const std::vector<std::string> names = list.Descriptions();
    ASSERT_EQ(names.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(names[i], "Module " + std::to_string(i));
        // The index is the position in the driver's list, which the driver's lookups take, so the
        // order must not be changed by sorting.
        EXPECT_EQ(list.modules[i].index, static_cast<std::uint32_t>(i));
    }
}

TEST_F(DeviceLayer, FailedCountIsReportedAndListsNothing) {
    script->descriptions = {"A"};
    script->count_status = kStatusIoError;
    const AttachedModules list = ListModules(*driver, Reporter());
    // The module list is empty too, so only this flag tells a failed count from a list in which
    // nothing was found.
    EXPECT_FALSE(list.listed);
    EXPECT_THAT(list.modules, IsEmpty());
    // No lookup follows a failed count, since there is no number of modules to go through.
    EXPECT_THAT(script->names(), ElementsAre("FT_ListDevices/count"));
    EXPECT_THAT(reports, ElementsAre("GetFTDeviceCount - General IO Error..."));
}

TEST_F(DeviceLayer, ListingLeavesAnOpenModuleOpen) {
    script->descriptions = {"A"};
    Expected<Device> d = Open("A");
    ASSERT_TRUE(d) << d.failure().text;
    // The result is dropped: only the effect on the module already open matters here.
    ListModules(*driver, Reporter());
    EXPECT_EQ(script->count("FT_Close"), 0);
    EXPECT_TRUE(d->isOpen());
    d->Close();
    EXPECT_EQ(script->count("FT_Close"), 1);
}

// --- Opening by description -------------------------------------------------------

TEST_F(DeviceLayer, OpensTheFirstExactMatch) {
    script->descriptions = {"Board", "Target", "Target"};
    Expected<Device> d = Open("Target");
    ASSERT_TRUE(d) << d.failure().text;
    EXPECT_TRUE(d->isOpen());
    // The result of the queue query made during the open, kept for the caller.
    EXPECT_TRUE(d->firstQuery().ok());
    EXPECT_EQ(script->count("FT_ListDevices/index"), 2);  // stops at the first match
    // The count, two lookups, the open and the queue query. The open is therefore at index 3.
    ASSERT_EQ(script->calls.size(), 5u);
    EXPECT_EQ(script->calls[3].name, "FT_OpenEx");
    EXPECT_EQ(script->calls[3].text, "Target");
    EXPECT_EQ(script->calls[3].value, kOpenByDescription);
    EXPECT_EQ(script->calls[4].name, "FT_GetQueueStatus");
    EXPECT_TRUE(d->Close().ok());
    EXPECT_EQ(script->count("FT_Close"), 1);
    EXPECT_FALSE(d->isOpen());
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(DeviceLayer, FailedLookupBeforeTheLastIsPassedOver) {
    script->descriptions = {"A", "B", "C"};
    script->lookup_fails = {false, true, false};
    Expected<Device> d = Open("C");
    ASSERT_TRUE(d) << d.failure().text;
    EXPECT_EQ(script->count("FT_ListDevices/index"), 3);
    // The count is at index 0 and the three lookups at 1 to 3, which puts the open at 4.
    EXPECT_EQ(script->calls[4].text, "C");
}

struct NoOpenCase {
    const char* name;
    std::vector<std::string> descriptions;
    // Goes by position like descriptions; an empty list means that no lookup fails.
    std::vector<bool> lookup_fails;
    std::string wanted;
};

class OpenRefused : public DeviceLayer, public ::testing::WithParamInterface<NoOpenCase> {};

// A name that matches nothing is no failure of the driver: it comes back in the result with the
// kind Module and is not sent to the reporter.
TEST_P(OpenRefused, NothingIsOpenedAndNothingIsReported) {
    script->descriptions = GetParam().descriptions;
    script->lookup_fails = GetParam().lookup_fails;
    const Expected<Device> d = Open(GetParam().wanted);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.failure().kind, FailureKind::Module);
    EXPECT_EQ(d.failure().text, "no attached module is described \"" + GetParam().wanted + "\"");
    // The shared wording and the text spelled out above must agree, so a change of the wording has
    // to be made in both places.
    EXPECT_EQ(d.failure().text, NotAttachedText({GetParam().wanted}));
    EXPECT_EQ(script->count("FT_OpenEx"), 0);
    EXPECT_THAT(reports, IsEmpty());
}

// The comparison is exact, so "board a" does not match "Board A". A failed lookup is not taken for
// an empty name, so "" matches neither of the two unreadable modules. In LastLookupFails "B" is
// attached, but its name cannot be read and so it is not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefused,
    ::testing::Values(NoOpenCase{"OtherLetterCase", {"Board A"}, {}, "board a"},
                      NoOpenCase{"NoMatch", {"A", "B"}, {}, "C"},
                      NoOpenCase{"EveryLookupFailsEvenForEmptyName", {"A", "B"}, {true, true}, ""},
                      NoOpenCase{"LastLookupFails", {"A", "B"}, {false, true}, "B"},
                      NoOpenCase{"NoModuleAttached", {}, {}, "A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceLayer, EmptyNameWithNoModuleAttachedAttemptsTheOpen) {
    // With nothing attached, an empty name still goes to the driver, unlike the name "A" in the
    // NoModuleAttached row. The refusal is then the driver's own: it is reported, and its status
    // is carried in the failure.
    script->open_status = kStatusDeviceNotFound;
    const Expected<Device> d = Open("");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.failure().kind, FailureKind::Driver);
    EXPECT_EQ(d.failure().text, "Open_USB_Device_By_Device_Description - Device Not Found....");
    EXPECT_EQ(d.failure().driverStatus, std::optional<std::uint32_t>(kStatusDeviceNotFound));
    ASSERT_EQ(script->count("FT_OpenEx"), 1);
    EXPECT_EQ(script->calls.back().text, "");
    EXPECT_THAT(reports,
                ElementsAre("Open_USB_Device_By_Device_Description - Device Not Found...."));
}

// The listing calls such a module undescribed, yet the open takes its empty text as an exact
// match. What decides is that the lookup succeeded.
TEST_F(DeviceLayer, EmptyNameMatchesAModuleWithAnEmptyDescription) {
    script->descriptions = {"", "B"};
    const Expected<Device> d = Open("");
    ASSERT_TRUE(d) << d.failure().text;
    EXPECT_EQ(script->calls.back().name, "FT_GetQueueStatus");
    EXPECT_EQ(script->calls[script->calls.size() - 2].text, "");
}

TEST_F(DeviceLayer, ModuleWhoseFirstQueueQueryFailedIsOpenAndClosedOnce) {
    script->descriptions = {"A"};
    // Set before the open, so the query made inside it fails. The module stays open all the same;
    // the failure is reported once and kept in firstQuery for the caller to judge.
    script->queue_status = kStatusIoError;
    {
        Expected<Device> d = Open("A");
        ASSERT_TRUE(d) << d.failure().text;
        EXPECT_TRUE(d->isOpen());
        EXPECT_THAT(reports, ElementsAre("FT_GetQueueStatus - General IO Error..."));
        EXPECT_EQ(d->firstQuery().status, kStatusIoError);
        EXPECT_EQ(d->firstQuery().message, "FT_GetQueueStatus - General IO Error...");
        d->Close();
        EXPECT_EQ(script->count("FT_Close"), 1);
        // A second close closes nothing more, nor does the device's end.
        EXPECT_TRUE(d->Close().ok());
        EXPECT_EQ(script->count("FT_Close"), 1);
    }
    EXPECT_EQ(script->count("FT_Close"), 1);
}

TEST_F(DeviceLayer, FailedCountOpensNothing) {
    script->descriptions = {"A"};
    script->count_status = kStatusIoError;
    const Expected<Device> d = Open("A");
    ASSERT_FALSE(d);
    // Driver and not Module, although "A" is attached: with no count it cannot be known whether
    // the name would have matched.
    EXPECT_EQ(d.failure().kind, FailureKind::Driver);
    EXPECT_EQ(d.failure().text, "GetFTDeviceCount - General IO Error...");
    EXPECT_THAT(script->names(), ElementsAre("FT_ListDevices/count"));
    EXPECT_THAT(reports, ElementsAre("GetFTDeviceCount - General IO Error..."));
}

TEST_F(DeviceLayer, FailedOpenIsReportedAndLeavesNothingOpen) {
    script->descriptions = {"A"};
    script->open_status = kStatusDeviceNotOpened;
    const Expected<Device> d = Open("A");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.failure().kind, FailureKind::Driver);
    EXPECT_EQ(d.failure().text, "Open_USB_Device_By_Device_Description - Device Not Opened...");
    // A refused open gives no handle, so there is nothing to query and nothing to close.
    EXPECT_EQ(script->count("FT_GetQueueStatus"), 0);
    EXPECT_EQ(script->count("FT_Close"), 0);
    EXPECT_THAT(reports,
                ElementsAre("Open_USB_Device_By_Device_Description - Device Not Opened..."));
}

// --- The module chosen is the module opened ----------------------------------

// A driver whose attached modules a test changes between its calls: a module
// plugged in between the listing a person chose from and the open, or while
// the open goes on. It opens the first module with the name, as drivers do.
class ChangingDriver : public Driver {
  public:
    // A driver that does not know ports has them left empty here.
    struct Attached {
        std::string description, serial, port;
    };
    // In the driver's order: the position is the index the lookups take, and among equal names the
    // first is the one opened.
    std::vector<Attached> modules;
    bool knowsPorts = false;
    std::function<void()> onOpen;  // runs once the module has been opened
    int opens = 0, closes = 0;
    // Shows which module was really opened. Twins share a description, and the handle given is the
    // same for each module.
    std::string openedSerial;

    // Counts each ListDevices call, those for the number and those for a name alike. Port lookups
    // go through DevicePort and are not counted.
    int listCalls = 0;

    // The flags choose the meaning of the arguments. For the number, arg1 points to where the
    // count goes; otherwise arg1 is an index and arg2 the buffer for the serial number or, without
    // that flag, the description.
    DriverStatus ListDevices(void* arg1, void* arg2, DriverDword flags) override {
        ++listCalls;
        if (flags & kListNumberOnly) {
            *static_cast<DriverDword*>(arg1) = static_cast<DriverDword>(modules.size());
            return kStatusOk;
        }
        // The index travels as the value of the pointer itself, so it must never be dereferenced.
        const auto i = reinterpret_cast<std::uintptr_t>(arg1);
        if (i >= modules.size())
            return kStatusDeviceNotFound;
        const std::string& text =
            (flags & kOpenBySerialNumber) ? modules[i].serial : modules[i].description;
        // Writes at most 63 characters and the end mark. The caller's buffer must have that size.
        std::snprintf(static_cast<char*>(arg2), kMaxDescriptionLength + 1, "%s", text.c_str());
        return kStatusOk;
    }
    // The port flag is looked at before the serial number flag, and without either the description
    // is compared. The match is exact, and the first module that has it is taken.
    DriverStatus OpenEx(void* arg, DriverDword flags, DriverHandle* handle) override {
        const std::string wanted = static_cast<const char*>(arg);
        for (const Attached& m : modules) {
            const std::string& name = (flags & kOpenByPortPath)       ? m.port
                                      : (flags & kOpenBySerialNumber) ? m.serial
                                                                      : m.description;
            if (name != wanted)
                continue;
            ++opens;
            // Noted before onOpen runs, because the hook may change the list that m refers into.
            // After the hook m must not be used again.
            openedSerial = m.serial;
            *handle = reinterpret_cast<DriverHandle>(std::uintptr_t{0x77});
            if (onOpen)
                onOpen();
            return kStatusOk;
        }
        return kStatusDeviceNotFound;
    }
    DriverStatus Close(DriverHandle) override {
        ++closes;
        return kStatusOk;
    }
    DriverStatus ResetDevice(DriverHandle) override { return kStatusOk; }
    DriverStatus SetBaudRate(DriverHandle, DriverDword) override { return kStatusOk; }
    // Succeeds with an empty queue, so the query made by each open adds nothing to the reports.
    DriverStatus GetQueueStatus(DriverHandle, DriverDword* rx) override {
        *rx = 0;
        return kStatusOk;
    }
    DriverStatus Write(DriverHandle, void*, DriverDword n, DriverDword* written) override {
        *written = n;
        return kStatusOk;
    }
    DriverStatus Read(DriverHandle, void*, DriverDword, DriverDword* got) override {
        *got = 0;
        return kStatusOk;
    }
    DriverStatus SetBitMode(DriverHandle, DriverByte, DriverByte) override { return kStatusOk; }
    bool KnowsPorts() const override { return knowsPorts; }
    // Clears the whole structure before writing the port, so the fields not set here hold no
    // leftovers from an earlier call.
    DriverStatus DevicePort(DriverDword index, DriverPortInfo* info) override {
        if (index >= modules.size())
            return kStatusDeviceNotFound;
        *info = DriverPortInfo{};
        std::snprintf(info->port, kPortPathSize, "%s", modules[index].port.c_str());
        return kStatusOk;
    }
};

struct ChangeCase {
    const char* name;
    // How the person named the module: by description, by serial number or by port.
    ModuleName chosenBy;
    bool knowsPorts;
    // What happens to the attached modules after the listing (before the
    // open), and once the open has been made.
    std::function<void(std::vector<ChangingDriver::Attached>&)> beforeOpen, duringOpen;
    bool opens;        // the open succeeds
    // Counted while the opened device is still alive, so its own close at the end is not included.
    int closes;        // modules closed again by the open
    // Part of the refusal's text; left empty and not checked in the cases that open.
    const char* says;  // in the refusal
};

// Found by gtest through the argument's namespace, so a failing case is shown by its name instead
// of as the raw bytes of the structure.
void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes no DeviceLayer: these tests bring their own driver and leave the scripted one out.
class ChosenModule : public ::testing::TestWithParam<ChangeCase> {};

// Two modules of one two-channel board are listed and "Board A" chosen; then
// the modules change. The open opens the module chosen or none: never another
// one that has taken its name.
TEST_P(ChosenModule, TheModuleOpenedIsTheModuleChosenOrNoneIs) {
    const ChangeCase& c = GetParam();
    auto driver = std::make_shared<ChangingDriver>();
    driver->knowsPorts = c.knowsPorts;
    driver->modules = {{"Board A", "QV1A", "1-1.2:A"}, {"Board B", "QV1B", "1-1.2:B"}};
    // Made before any change, so it keeps the names and the port the module had when it was
    // chosen. The open compares what is attached against that record.
    const AttachedModules listing = ListModules(*driver, ErrorReporter());
    const auto listed = std::find_if(listing.modules.begin(), listing.modules.end(),
                                     [](const AttachedModule& m) { return m.serial == "QV1A"; });
    ASSERT_NE(listed, listing.modules.end());
    // A case with nothing to change leaves the function empty, and calling an empty std::function
    // would throw.
    if (c.beforeOpen)
        c.beforeOpen(driver->modules);
    if (c.duringOpen)
        driver->onOpen = [&] { c.duringOpen(driver->modules); };
    std::vector<std::string> reports;
    Expected<Device> d = OpenModule(driver, c.chosenBy, *listed,
                                    [&](const std::string& m) { reports.push_back(m); });
    EXPECT_EQ(d.ok(), c.opens) << (d ? std::string() : d.failure().text);
    if (d) {
        // The serial number as it was when the driver opened the module, whatever the hook changed
        // afterwards.
        EXPECT_EQ(driver->openedSerial, "QV1A");
        EXPECT_TRUE(d->isOpen());
    } else {
        EXPECT_EQ(d.failure().kind, FailureKind::Module);
        EXPECT_THAT(d.failure().text, ::testing::HasSubstr(c.says));
        // A refusal may come before the open, with 0 and 0, or after it, with 1 and 1. Either way
        // no module may stay open without a device to close it.
        EXPECT_EQ(driver->closes, driver->opens) << "a module was left open";
    }
    EXPECT_EQ(driver->closes, c.closes);
    EXPECT_THAT(reports, IsEmpty());
}

// The open of a chosen module lists the modules right before it and right
// after it, each listing reading the count and each module's names once,
// and opens by the listing before it: the list is not walked a third time.
TEST(ChosenModuleOpen, ListsTwiceAndReadsEachNameOncePerListing) {
    // The same module named in the three ways: by description, by serial number and by port. It is
    // second in the list, so an open that simply took the first module would show.
    for (const ModuleName& name :
         {ModuleName{"Board B"}, ModuleName{"QV1B", true}, ModuleName{"1-1.2:B", false, true}}) {
        SCOPED_TRACE(name.text);
        auto driver = std::make_shared<ChangingDriver>();
        driver->knowsPorts = true;
        driver->modules = {{"Board A", "QV1A", "1-1.2:A"}, {"Board B", "QV1B", "1-1.2:B"}};
        const AttachedModules listing = ListModules(*driver, ErrorReporter());
        // The listing the choice was made from must not count: only the two made inside the open
        // are measured.
        driver->listCalls = 0;
        Expected<Device> d = OpenModule(driver, name, listing.modules[1], ErrorReporter());
        ASSERT_TRUE(d) << d.failure().text;
        EXPECT_EQ(driver->openedSerial, "QV1B");
        EXPECT_EQ(driver->opens, 1);
        // Two listings of a count and two names for each of the two modules.
        EXPECT_EQ(driver->listCalls, 2 * (1 + 2 * 2));
    }
}

using Modules = std::vector<ChangingDriver::Attached>;
// The flags for serial number and port are left at their defaults, so the text is taken as a
// description.
const ModuleName kByDescription{"Board A"};

// When the change comes before the open, the listing made just ahead of it already shows the
// difference, so nothing is opened and closes is 0. When it comes during the open, only the
// listing made afterwards can show it, so a refusal then costs one open and one close.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChosenModule,
    ::testing::Values(
        ChangeCase{"Unchanged", kByDescription, true, nullptr, nullptr, true, 0, ""},
        // The board's twin plugged in ahead of it in the driver's order.
        ChangeCase{"TwinPluggedInBeforeTheOpen", kByDescription, true,
                   [](Modules& m) {
                       // Put in front, because this driver opens the first module with the name:
                       // opening "Board A" without looking again would take QV2A. The refusal
                       // lists both modules in the driver's order, the new one first.
                       m.insert(m.begin(), {"Board A", "QV2A", "1-1.3:A"});
                   },
                   nullptr, false, 0,
                   "2 modules described \"Board A\" are attached now (serial number QV2A, USB "
                   "port 1-1.3:A; serial number QV1A, USB port 1-1.2:A); nothing was opened"},
        ChangeCase{"TwinPluggedInBeforeTheOpenWithoutPorts", kByDescription, false,
                   [](Modules& m) {
                       // Without ports, the two matching descriptions alone are enough for a
                       // refusal.
                       m.insert(m.begin(), {"Board A", "QV2A", ""});
                   },
                   nullptr, false, 0, "2 modules described \"Board A\" are attached now"},
        // The board chosen pulled out, its twin in its place.
        ChangeCase{"ReplacedByItsTwin", kByDescription, true,
                   [](Modules& m) {
                       // There is still just one "Board A", on the same port as before. The serial
                       // number alone gives away that it is another module.
                       m = {{"Board A", "QV2A", "1-1.2:A"}};
                   },
                   nullptr, false, 0,
                   "the module described \"Board A\" now has serial number QV2A, USB port "
                   "1-1.2:A, the one chosen had serial number QV1A, USB port 1-1.2:A"},
        // A module with the serial number chosen, on another port.
        ChangeCase{"SerialTakenByAnotherModule",
                   {"QV1A", true},
                   true,
                   [](Modules& m) {
                       // The description and the port differ from the chosen module's, but the
                       // choice was by serial number, and two modules now answer to it.
                       m.insert(m.begin(), {"Other", "QV1A", "1-1.4"});
                   },
                   nullptr,
                   false,
                   0,
                   "2 modules with the serial number \"QV1A\""},
        // Plugged in while the open went on: found right after it.
        ChangeCase{"TwinPluggedInDuringTheOpen", kByDescription, true, nullptr,
                   [](Modules& m) {
                       // By now the driver has opened QV1A, the right module. The listing that
                       // follows finds two with the name, which leaves it open which of them was
                       // opened, so the module is closed again.
                       m.insert(m.begin(), {"Board A", "QV2A", "1-1.3:A"});
                   },
                   false, 1, "the module opened was closed again"},
        // A driver that cannot read an open module's names: no sign of
        // another module, so the open stands.
        ChangeCase{"OpenModuleUnreadable", kByDescription, true, nullptr,
                   [](Modules& m) { m[0].description.clear(), m[0].serial.clear(); }, true, 0, ""}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
