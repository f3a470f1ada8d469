// One open module: a driver and the handle it gave. A Device is made by
// OpenModule (modules.h), moves but does not copy, and closes the module when
// it goes, if nothing closed it before. Every call returns what the driver
// said: its status, and its counts and values. A failed call (but the
// bit-mode call) is reported through the device's reporter as the
// operation's name followed by the status text, and the result carries the
// same message; the caller decides how to go on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver.h"
#include "failure.h"
#include "reporter.h"

namespace qv {

// What one driver call did: its status and, when it failed, the message it
// was reported with.
struct CallResult {
    DriverStatus status = kStatusOk;
    std::string message;  // empty when the call succeeded

    bool ok() const { return message.empty(); }
    // The failure, for a call that did not succeed.
    Failure failure() const {
        return Failure::Driver(
            message, status != kStatusOk ? std::optional<std::uint32_t>(status) : std::nullopt);
    }
};

// A receive-queue query: the bytes waiting.
struct QueueResult : CallResult {
    std::uint32_t bytes = 0;
};

// A write: the bytes asked for and those the driver says it wrote (0 when it
// failed without reporting a count). A write that returns status 0 with
// another count than asked is a failure too ("FT_Write - wrote N of M bytes").
struct WriteResult : CallResult {
    std::uint32_t asked = 0;
    std::uint32_t written = 0;
    // Every byte asked for went to the module.
    bool complete() const { return ok() && written == asked; }
};

// A read: the bytes it brought (never more than asked for; 0 when it failed
// without reporting a count).
struct ReadResult : CallResult {
    std::uint32_t got = 0;
};

// A wait for the module (Driver::WaitForIo): what ended it (kDriverWait*).
struct WaitResult : CallResult {
    std::uint32_t events = 0;
};

class Device {
  public:
    // No module: every call fails with kStatusInvalidHandle and reports
    // nothing.
    Device() = default;
    // The module behind `handle`, opened through `driver`.
    Device(std::shared_ptr<Driver> driver, DriverHandle handle, ErrorReporter reporter);
    ~Device();
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool isOpen() const { return driver_ != nullptr; }
    DriverHandle handle() const { return handle_; }

    CallResult ResetDevice();                                          // "FT_ResetDevice"
    CallResult SetBaudRate(std::uint32_t baud);                        // "FT_SetBaudRate"
    QueueResult GetQueueStatus();                                      // "FT_GetQueueStatus"
    WriteResult Write(const std::uint8_t* data, std::uint32_t count);  // "FT_Write"
    ReadResult Read(std::uint8_t* buffer, std::uint32_t count);        // "FT_Read"
    // Never reported.
    CallResult SetBitMode(std::uint8_t mask, std::uint8_t mode);
    // Whether the driver can wait for the module instead of being polled
    // (Driver::CanWait), and the wait; a failure is reported as the failure
    // the next call would have ("FT_GetQueueStatus"). Without the capability:
    // status kStatusOtherError, nothing waited, nothing reported.
    bool CanWait() const;
    WaitResult WaitForIo(std::uint32_t timeoutMs);
    // Closes the module ("FT_Close"); the device is then no longer open.
    CallResult Close();

    // The first receive-queue query after the open, which OpenModule makes:
    // its failure is reported, and the module is open all the same. What it
    // came to is kept for the run that follows (RunContext::Tolerate).
    void MakeFirstQuery();
    const CallResult& firstQuery() const { return firstQuery_; }

    // A failure of the module found above the driver (a command sequence
    // that did not fit, bytes the chip did not take in time), reported as
    // the driver's own are; returns it as a result.
    CallResult Fail(std::string message);

  private:
    CallResult Finish(const char* prefix, DriverStatus status);

    std::shared_ptr<Driver> driver_;  // null once closed
    DriverHandle handle_ = nullptr;
    ErrorReporter reporter_;
    CallResult firstQuery_;
};

}  // namespace qv
