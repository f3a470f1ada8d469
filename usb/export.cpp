// The exported driver library: the nine calls under their driver names, and
// the optional wait, with C linkage. Everything else in the library is hidden.
#include "driver_calls.h"

#define QV_USB_EXPORT __attribute__((visibility("default")))

namespace usb = qv::usb::detail;
using qv::DriverDword;
using qv::DriverHandle;
using qv::DriverStatus;

// FT_ListDevices, FT_OpenEx, ...: each hands its arguments to the driver.
#define QV_USB_EXPORT_CALL(name, params, args)                   \
    QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_##name params { \
        return usb::name args;                                   \
    }

extern "C" {

QV_DRIVER_CALLS(QV_USB_EXPORT_CALL)

// ---- optional entry points beside the nine ----

// Where each listed channel is plugged in (driver_port.h).
QV_USB_EXPORT DriverStatus QV_DRIVER_CALL quorvane_device_port(DriverDword index,
                                                               qv::DriverPortInfo* info) {
    return usb::GetDevicePort(index, info);
}

// ---- The optional wait beside the nine (driver_wait.h) ----

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL quorvane_wait_for_io(DriverHandle handle,
                                                               DriverDword timeout_ms,
                                                               DriverDword* events) {
    return usb::WaitForIo(handle, timeout_ms, events);
}

}  // extern "C"
