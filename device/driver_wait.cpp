#include "driver_wait.h"

#include <string>

#include "reporter.h"
#include "session.h"

namespace qv {

bool DriverCanWait(const Session& s) {
    return s.driver && s.driver->CanWait();
}

DriverStatus WaitForDeviceIo(Session& s, std::uint32_t timeout_ms, std::uint32_t* events) {
    *events = 0;
    if (!DriverCanWait(s))
        return kStatusOtherError;
    DriverDword got = 0;
    const DriverStatus st = s.driver->WaitForIo(s.DeviceHandle, timeout_ms, &got);
    ReportDeviceError(s, "FT_GetQueueStatus", st);  // the failure the next call would have
    if (st == kStatusOk)
        *events = got;
    return st;
}

bool WrittenBytesDelivered(Session& s, std::uint32_t timeout_ms) {
    if (!DriverCanWait(s))
        return true;
    const std::int64_t start = s.NowMs();
    std::uint32_t wait = 0;  // the first look does not wait
    for (;;) {
        std::uint32_t events = 0;
        if (WaitForDeviceIo(s, wait, &events) != kStatusOk)
            return false;
        if (events & kDriverWaitAllSent)
            return true;
        const std::int64_t spent = s.NowMs() - start;
        if (spent >= timeout_ms) {
            s.ReportDriverFailure("FT_Write - the module did not take the bytes written within " +
                                  std::to_string(timeout_ms) + " ms");
            return false;
        }
        // The driver's wait is in real time: a session with a sleep of its
        // own (modelled time) lets its time pass through that sleep.
        if (s.sleep) {
            s.SleepMs(1);
            wait = 0;
        } else {
            wait = static_cast<std::uint32_t>(timeout_ms - spent);
        }
    }
}

}  // namespace qv
