// The nine driver calls of the USB driver, shared by the in-process table
// (DriverEntryPoints) and the exported library.
#pragma once

#include "driver_api.h"
#include "driver_port.h"
#include "driver_wait.h"

namespace qv::usb::detail {

QV_DECLARE_DRIVER_CALLS()

// The optional entry point quorvane_device_port (driver_port.h).
DriverStatus QV_DRIVER_CALL GetDevicePort(DriverDword index, DriverPortInfo* info);
// The optional wait beside them (driver_wait.h).
DriverStatus QV_DRIVER_CALL WaitForIo(DriverHandle handle, DriverDword timeout_ms,
                                      DriverDword* events);

}  // namespace qv::usb::detail
