// Waiting for a module instead of polling it, with a driver that can
// (Driver::CanWait, driver.h): the project's own drivers (the USB driver and
// the simulated module) can; the vendor's library cannot, and a program then
// polls as before.
#pragma once

#include <cstdint>

#include "driver.h"

namespace qv {

class Session;

// Whether the session's driver can wait.
bool DriverCanWait(const Session& session);
// The wait on the session's open module (Driver::WaitForIo); reports a
// failure as the other calls do. Without the capability: status
// kStatusOtherError, nothing waited.
DriverStatus WaitForDeviceIo(Session& session, std::uint32_t timeout_ms, std::uint32_t* events);
// Waits until every byte written to the session's open module has reached
// its chip, at most `timeout_ms`: true then, false when a transfer failed
// (reported) or the time ran out. A driver without the wait writes nothing
// ahead: true at once.
bool WrittenBytesDelivered(Session& session, std::uint32_t timeout_ms);

}  // namespace qv
