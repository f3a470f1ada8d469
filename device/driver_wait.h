// An optional entry point beside the nine driver calls: waiting for a
// module instead of polling it. The project's own drivers (the USB driver and
// the simulated module) have it; the vendor's library does not, and a program
// then polls as before. Nothing requires it: a driver without it is complete.
#pragma once

#include <cstdint>

#include "driver_api.h"

namespace qv {

class Session;

// Waits until the handle's receive queue holds bytes (or a call on the
// handle would fail), or one of its bulk OUT transfers ended since the
// previous wait on the handle, or `timeout_ms` passed (a driver waits at most
// kMaxDriverWaitMs whatever it is asked; 0 only looks). `events` receives
// what ended the wait, kDriverWaitReceived, kDriverWaitSent or both (0 when
// the time ran out), and kDriverWaitAllSent when no OUT transfer is out: every
// byte written has reached the chip. Status 0, or the failure the next call
// on the handle would return.
using DriverWait_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle, DriverDword timeout_ms,
                                                    DriverDword* events);
constexpr const char* kDriverWaitSymbol = "quorvane_wait_for_io";
constexpr DriverDword kDriverWaitReceived = 0x1;
constexpr DriverDword kDriverWaitSent = 0x2;
constexpr DriverDword kDriverWaitAllSent = 0x4;
constexpr DriverDword kMaxDriverWaitMs = 1000;

// Whether the session's driver can wait (it has the entry point).
bool DriverCanWait(const Session& session);
// The wait on the session's open module; reports a failure as the other
// calls do. Without the entry point: status kStatusOtherError, nothing waited.
DriverStatus WaitForDeviceIo(Session& session, std::uint32_t timeout_ms, std::uint32_t* events);
// Waits until every byte written to the session's open module has reached
// its chip, at most `timeout_ms`: true then, false when a transfer failed
// (reported) or the time ran out. A driver without the wait writes nothing
// ahead: true at once.
bool WrittenBytesDelivered(Session& session, std::uint32_t timeout_ms);

}  // namespace qv
