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
#include <utility>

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
// fewer bytes than asked is the driver giving up at its write time limit:
// a failure too ("the module stopped taking data: FT_Write returned after N
// of M bytes"), as is one that claims more than asked ("FT_Write - wrote N
// of M bytes").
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

// The time limits a module's reads and writes get (Driver::SetTimeouts), ms.
struct DriverTimeouts {
    std::uint32_t readMs = 0;
    std::uint32_t writeMs = 0;
    bool operator==(const DriverTimeouts& o) const {
        return readMs == o.readMs && writeMs == o.writeMs;
    }
};

// What a limit allows beyond the DCLK time of the bytes in flight: the USB
// link, the host's scheduling, a busy machine.
constexpr std::uint32_t kTimeoutMarginMs = 1000;
// The latency timer a module is set to where the driver offers it: short
// answers come sooner, and a close takes about 2 ms instead of about 21 ms.
constexpr std::uint8_t kModuleLatencyTimerMs = 2;

// The limits for a module that may hold `inFlightBytes` bytes of DCLK data at
// once, clocked out at `dclkHz` (0: no data): a write returns once its bytes
// are in the chip, which may first have to clock out all of those, so each
// limit is their DCLK time, rounded up to the millisecond, plus the margin.
// A read waits behind the same bytes for its answer.
DriverTimeouts TimeoutsFor(std::uint64_t inFlightBytes, std::uint32_t dclkHz);

// Whether a write is inside a driver now, anywhere in the process: how long
// the latest one has been there, in ms (-1 when none is), and the write
// limit its module has (0: none). Lock-free, for a signal handler that must
// decide whether a run can still end by itself.
std::int64_t WriteInDriverForMs() noexcept;
std::uint32_t WriteInDriverLimitMs() noexcept;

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
    // The same write with its failure's message in the result but not
    // reported: for a write made on a thread other than the run's, whose
    // failure the run's thread reports (Report) when it sees it.
    WriteResult WriteUnreported(const std::uint8_t* data, std::uint32_t count);
    // Reports a failed call's message through the device's reporter.
    void Report(const CallResult& call) const;
    // Puts `reporter` in the place of the device's reporter; returns the one
    // it had.
    ErrorReporter ExchangeReporter(ErrorReporter reporter) {
        std::swap(reporter, reporter_);
        return reporter;
    }
    // Never reported.
    CallResult SetBitMode(std::uint8_t mask, std::uint8_t mode);
    // Whether the driver can wait for the module instead of being polled
    // (Driver::CanWait), and the wait; a failure is reported as the failure
    // the next call would have ("FT_GetQueueStatus"). Without the capability:
    // status kStatusOtherError, nothing waited, nothing reported.
    bool CanWait() const;
    WaitResult WaitForIo(std::uint32_t timeoutMs);
    // Time limits for the reads and writes ("FT_SetTimeouts") and the chip's
    // latency timer ("FT_SetLatencyTimer"), where the driver offers them
    // (Driver::CanSetTimeouts, CanSetLatencyTimer). Never reported: a
    // module that refuses them runs as before. Without the capability:
    // status kStatusOtherError, nothing set. The write limit set is kept for
    // the text of a write that stops short.
    bool CanSetTimeouts() const;
    CallResult SetTimeouts(const DriverTimeouts& timeouts);
    bool CanSetLatencyTimer() const;
    CallResult SetLatencyTimer(std::uint8_t ms);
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
    std::uint32_t writeLimitMs_ = 0;  // the write time limit set; 0: none
};

}  // namespace qv
