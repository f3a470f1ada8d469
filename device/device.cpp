/*
 * Wraps one driver handle so that each operation checks for an open module, calls the driver and
 * turns its status into a result. Finish builds results whose failures go to the reporter, while
 * NotMade builds silent ones for calls that were skipped or whose failure callers may ignore.
 * Closing or moving from a Device empties driver_, which is what isOpen tests, so a handle is
 * closed through one owner. Writes also pass through process-wide atomics, which let another
 * thread or a signal handler see how long the latest write has been running.
 */
#include "device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace qv {
namespace {

// The writes inside a driver, the latest one's start (steady clock, ms) and
// its module's write limit.
std::atomic<int> g_writesInDriver{0};
// Meaningful only while g_writesInDriver is above zero; the value stays behind after a write ends.
std::atomic<std::int64_t> g_latestWriteSinceMs{0};
std::atomic<std::uint32_t> g_latestWriteLimitMs{0};

std::int64_t SteadyMs() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks a write inside the driver for as long as it lives.
class InsideDriver {
  public:
    // The count is raised last, so a reader that sees this write counted also finds its limit and
    // start time stored. A second concurrent write overwrites both values.
    explicit InsideDriver(std::uint32_t limitMs) noexcept {
        g_latestWriteLimitMs.store(limitMs);
        g_latestWriteSinceMs.store(SteadyMs());
        g_writesInDriver.fetch_add(1);
    }
    ~InsideDriver() { g_writesInDriver.fetch_sub(1); }
    InsideDriver(const InsideDriver&) = delete;
    InsideDriver& operator=(const InsideDriver&) = delete;
};

// A call that was not made (no module is open, or the driver cannot do it),
// or one whose failure is not reported: its status and message.
CallResult NotMade(const char* prefix, DriverStatus status = kStatusInvalidHandle) {
    return CallResult{status, DeviceErrorMessage(prefix, status)};
}

}  // namespace

std::int64_t WriteInDriverForMs() noexcept {
    if (g_writesInDriver.load() <= 0)
        return -1;
    // Another thread may store a newer start between the two reads here, giving a negative
    // difference; clamping to 0 keeps that from looking like the -1 that means no write.
    return std::max<std::int64_t>(0, SteadyMs() - g_latestWriteSinceMs.load());
}

std::uint32_t WriteInDriverLimitMs() noexcept {
    return g_latestWriteLimitMs.load();
}

DriverTimeouts TimeoutsFor(std::uint64_t inFlightBytes, std::uint32_t dclkHz) {
    std::uint64_t dclkMs = 0;
    if (dclkHz > 0 && inFlightBytes > 0) {
        const std::uint64_t bits = inFlightBytes * 8;
        // Adding dclkHz - 1 rounds up. 65536 bytes at 6000000 Hz are 524288 bits, or 87.4 ms,
        // which becomes 88; with the margin both limits are 1088 ms.
        dclkMs = (bits * 1000 + dclkHz - 1) / dclkHz;
    }
    // Capped while still 64 bits wide, because a plain cast of a huge sum would wrap round to a
    // short limit.
    const std::uint64_t ms = std::min<std::uint64_t>(dclkMs + kTimeoutMarginMs, UINT32_MAX);
    return DriverTimeouts{static_cast<std::uint32_t>(ms), static_cast<std::uint32_t>(ms)};
}

Device::Device(std::shared_ptr<Driver> driver, DriverHandle handle, ErrorReporter reporter)
    : driver_(std::move(driver)), handle_(handle), reporter_(std::move(reporter)) {}

Device::~Device() {
    if (isOpen())
        Close();
}

// The source is left with a null driver_ and handle, so its destructor closes nothing.
Device::Device(Device&& other) noexcept
    : driver_(std::move(other.driver_)),
      handle_(std::exchange(other.handle_, nullptr)),
      reporter_(std::move(other.reporter_)),
      firstQuery_(std::move(other.firstQuery_)),
      writeLimitMs_(other.writeLimitMs_) {}

Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        // The module held so far is closed before reporter_ is replaced, so a failing close is
        // reported to its own reporter. Without the self-check above, a self-move would close the
        // module.
        if (isOpen())
            Close();
        driver_ = std::move(other.driver_);
        handle_ = std::exchange(other.handle_, nullptr);
        reporter_ = std::move(other.reporter_);
        firstQuery_ = std::move(other.firstQuery_);
        writeLimitMs_ = other.writeLimitMs_;
    }
    return *this;
}

// ok() looks at the message and not the status, so the message must stay empty on success and be
// filled on every failure.
CallResult Device::Finish(const char* prefix, DriverStatus status) {
    CallResult r;
    r.status = status;
    if (status != kStatusOk) {
        r.message = DeviceErrorMessage(prefix, status);
        if (reporter_)
            reporter_(r.message);
    }
    return r;
}

// The status stays kStatusOk because no driver call failed; the message alone makes the result a
// failure, and failure() then carries no driver status. An empty message would read as success.
CallResult Device::Fail(std::string message) {
    CallResult r;
    r.message = std::move(message);
    if (reporter_)
        reporter_(r.message);
    return r;
}

CallResult Device::ResetDevice() {
    if (!isOpen())
        return NotMade("FT_ResetDevice");
    return Finish("FT_ResetDevice", driver_->ResetDevice(handle_));
}

CallResult Device::SetBaudRate(std::uint32_t baud) {
    if (!isOpen())
        return NotMade("FT_SetBaudRate");
    return Finish("FT_SetBaudRate", driver_->SetBaudRate(handle_, baud));
}

QueueResult Device::GetQueueStatus() {
    QueueResult r;
    DriverDword bytes = 0;
    static_cast<CallResult&>(r) =
        isOpen() ? Finish("FT_GetQueueStatus", driver_->GetQueueStatus(handle_, &bytes))
                 : NotMade("FT_GetQueueStatus");
    // Callers can use the count without checking first: after a failure it is 0, whatever the
    // driver left in bytes.
    r.bytes = r.ok() ? bytes : 0;
    return r;
}

WriteResult Device::Write(const std::uint8_t* data, std::uint32_t count) {
    WriteResult r = WriteUnreported(data, count);
    // A closed device's failure stays silent, as for the other calls; Report itself ignores
    // results that succeeded.
    if (isOpen())
        Report(r);
    return r;
}

WriteResult Device::WriteUnreported(const std::uint8_t* data, std::uint32_t count) {
    WriteResult r;
    r.asked = count;
    if (!isOpen()) {
        static_cast<CallResult&>(r) = NotMade("FT_Write");
        return r;
    }
    DriverDword written = 0;
    DriverStatus status;
    {
        // The braces end the mark as soon as the driver returns, so building the messages below is
        // not counted as time in the driver.
        const InsideDriver inside(writeLimitMs_);
        status = driver_->Write(handle_, const_cast<std::uint8_t*>(data), count, &written);
    }
    r.status = status;
    if (status != kStatusOk)
        r.message = DeviceErrorMessage("FT_Write", status);
    r.written = written;
    // The status is still kStatusOk in this case, so only the message marks the failure. For
    // example, 100 bytes written of 4096 under a 1088 ms limit gives "returned after 100 of 4096
    // bytes" followed by the limit.
    if (status == kStatusOk && written < count) {
        r.message = "the module stopped taking data: FT_Write returned after " +
                    std::to_string(written) + " of " + std::to_string(count) + " bytes";
        if (writeLimitMs_ > 0)
            r.message += " (its time limit is " + std::to_string(writeLimitMs_) + " ms)";
    } else if (status == kStatusOk && written != count) {
        r.message = "FT_Write - wrote " + std::to_string(written) + " of " + std::to_string(count) +
                    " bytes";
    }
    return r;
}

void Device::Report(const CallResult& call) const {
    if (!call.ok() && reporter_)
        reporter_(call.message);
}

ReadResult Device::Read(std::uint8_t* buffer, std::uint32_t count) {
    ReadResult r;
    DriverDword got = 0;
    static_cast<CallResult&>(r) =
        isOpen() ? Finish("FT_Read", driver_->Read(handle_, buffer, count, &got))
                 : NotMade("FT_Read");
    // Capped at the buffer's size, so a caller that walks got bytes stays inside the buffer even
    // if the driver claims more.
    r.got = std::min<std::uint32_t>(got, count);
    return r;
}

CallResult Device::SetBitMode(std::uint8_t mask, std::uint8_t mode) {
    if (!isOpen())
        return NotMade("FT_SetBitMode");
    const DriverStatus status = driver_->SetBitMode(handle_, mask, mode);
    // Never reported: the runs do not look at it.
    return status == kStatusOk ? CallResult{} : NotMade("FT_SetBitMode", status);
}

bool Device::CanWait() const {
    return isOpen() && driver_->CanWait();
}

WaitResult Device::WaitForIo(std::uint32_t timeoutMs) {
    WaitResult r;
    if (!CanWait()) {
        // This also covers a closed device, since CanWait is false then; the status is
        // kStatusOtherError rather than the invalid handle.
        static_cast<CallResult&>(r) = NotMade("FT_GetQueueStatus", kStatusOtherError);
        return r;
    }
    DriverDword events = 0;
    // A failed wait is the failure the next call on the handle would have.
    static_cast<CallResult&>(r) =
        Finish("FT_GetQueueStatus", driver_->WaitForIo(handle_, timeoutMs, &events));
    r.events = r.ok() ? events : 0;
    return r;
}

bool Device::CanSetTimeouts() const {
    return isOpen() && driver_->CanSetTimeouts();
}

CallResult Device::SetTimeouts(const DriverTimeouts& timeouts) {
    if (!CanSetTimeouts())
        return NotMade("FT_SetTimeouts", kStatusOtherError);
    const DriverStatus status = driver_->SetTimeouts(handle_, timeouts.readMs, timeouts.writeMs);
    if (status != kStatusOk)
        return NotMade("FT_SetTimeouts", status);
    // Kept only once the driver has accepted the limits, so neither a short write's message nor
    // WriteInDriverLimitMs quotes a refused one.
    writeLimitMs_ = timeouts.writeMs;
    return CallResult{};
}

bool Device::CanSetLatencyTimer() const {
    return isOpen() && driver_->CanSetLatencyTimer();
}

CallResult Device::SetLatencyTimer(std::uint8_t ms) {
    if (!CanSetLatencyTimer())
        return NotMade("FT_SetLatencyTimer", kStatusOtherError);
    const DriverStatus status = driver_->SetLatencyTimer(handle_, ms);
    return status == kStatusOk ? CallResult{} : NotMade("FT_SetLatencyTimer", status);
}

void Device::MakeFirstQuery() {
    // Only the status and message are kept; the byte count is dropped in the assignment to a
    // CallResult.
    firstQuery_ = GetQueueStatus();
}

CallResult Device::Close() {
    if (!isOpen())
        return CallResult{};
    // Both members are emptied before the driver is called, so the device counts as closed even if
    // the close fails, and a later Close or the destructor does not repeat it. The local pointer
    // keeps the driver alive for the call.
    const std::shared_ptr<Driver> driver = std::move(driver_);
    const DriverHandle handle = std::exchange(handle_, nullptr);
    return Finish("FT_Close", driver->Close(handle));
}

}  // namespace qv
