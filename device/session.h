// A session: everything one module's work needs, in one object. The driver it
// calls, the handle and whether the current run must close the module, the
// command staging and receive buffers, the sinks through which failures,
// outcome texts and progress leave the engine, and the clock its time limits
// read. Every operation of the device layer and the engine takes the session
// it works on; nothing is shared between sessions but the driver, so several
// modules can be driven at once, one session (and one thread) each.
//
// The members keep the names by which the rest of the code and the tests
// speak of them (DeviceHandle, OutBuffer, ...).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <memory>

#include "driver.h"

namespace qv {

constexpr std::size_t kInBufferSize = 0x100000;  // 1,048,576 bytes
constexpr std::size_t kOutBufferSize = 0x8000;   // 32,768 bytes
// The longest description the driver writes is 63 characters and its NUL.
constexpr std::size_t kDeviceStringBufferSize = 64;
constexpr std::size_t kMaxDescriptionLength = kDeviceStringBufferSize - 1;
// The largest data block of one clock-out command.
constexpr std::size_t kChunkSize = 512;

// How failures reach a person: the window shows a modal error box and returns
// when it is closed, the command line prints to stderr, tests record.
using ErrorReporter = std::function<void(const std::string& message)>;
// A run's outcome text.
using StatusSink = std::function<void(const std::string& text)>;
// Bytes of the file sent (and answered for) so far, and the file's size.
using ProgressSink = std::function<void(std::uint64_t sent, std::uint64_t total)>;
// Milliseconds from an arbitrary fixed origin; never goes backwards.
using SessionClock = std::function<std::int64_t()>;
using SessionYield = std::function<void()>;
using SessionSleep = std::function<void(std::int64_t ms)>;

class Session {
  public:
    explicit Session(std::shared_ptr<Driver> driver = nullptr);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- the driver and the module ----
    std::shared_ptr<Driver> driver;       // null: no driver; every call fails
    DriverHandle DeviceHandle = nullptr;  // handle of the open module; null between runs
    DriverHandle SavedHandle = nullptr;   // DeviceHandle at the start of a run
    bool DeviceIsOpen = false;            // the current run must close the module
    std::uint32_t BaudRate = 0;           // handed to the driver by SetDeviceBaudRate
    std::uint32_t QueueBytes = 0;         // receive-queue count last reported by the driver
    std::uint32_t DeviceCount = 0;        // attached modules, from the last successful count
    char DeviceStringBuffer[kDeviceStringBufferSize] = {};  // NUL-terminated, for the driver
    std::string DeviceDescription;  // from the last successful by-index lookup

    // ---- buffers ----
    std::vector<std::uint8_t> InBuffer;   // kInBufferSize; every read lands at index 0
    std::vector<std::uint8_t> OutBuffer;  // kOutBufferSize; every write starts at index 0
    std::uint32_t CommandLength = 0;      // bytes staged in OutBuffer
    // Set when a byte did not fit the staging buffer; the staged sequence is
    // then not sent (see SendCommands).
    bool StagingOverflowed = false;
    // Set when a command sequence did not reach the module whole: it
    // overflowed the staging buffer, or its write failed or was short. The
    // engine's command stream may then have lost step, so nothing more is
    // sent until the next run starts, and the run stops.
    bool CommandsDropped = false;
    std::uint8_t ChunkBuffer[kChunkSize] = {};  // the data block of ClockOutChunk

    // ---- sinks; empty ones drop what they are given ----
    ErrorReporter reporter;
    StatusSink status;
    ProgressSink progress;

    // ---- time; empty ones use the system's monotonic clock, a zero-length
    // sleep and a real sleep ----
    SessionClock clock;
    SessionYield yield;
    SessionSleep sleep;

    // ---- what went wrong at the driver since ClearFailures ----
    std::uint32_t driverFailures = 0;
    std::string firstDriverFailure;  // the message of the first one

    // Set from any thread (an interrupt, a window being closed) to make a run
    // stop sending data at the next block and end as soon as it can. A flag
    // shared by several sessions (one interrupt for all) can be given as
    // stopSignal.
    std::atomic<bool> stopRequested{false};
    const std::atomic<bool>* stopSignal = nullptr;
    bool ShouldStop() const {
        return stopRequested.load() || (stopSignal != nullptr && stopSignal->load());
    }

    void ClearFailures() {
        driverFailures = 0;
        firstDriverFailure.clear();
    }

    // Hands a message to the reporter.
    void Report(const std::string& message) const;
    // Records a failed driver call and reports its message.
    void ReportDriverFailure(const std::string& message);
    // Hands a text to the status sink, and progress to the progress sink.
    void Status(const std::string& text) const;
    void Progress(std::uint64_t sent, std::uint64_t total) const;

    std::int64_t NowMs() const;
    void YieldNow() const;
    void SleepMs(std::int64_t ms) const;
};

}  // namespace qv
