// The exported driver library: the nine calls under their driver names, with
// C linkage. Everything else in the library is hidden.
#include "driver_calls.h"

#define QV_USB_EXPORT __attribute__((visibility("default")))

namespace usb = qv::usb::detail;
using qv::DriverByte;
using qv::DriverDword;
using qv::DriverHandle;
using qv::DriverStatus;

extern "C" {

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_ListDevices(void* arg1, void* arg2,
                                                         DriverDword flags) {
    return usb::ListDevices(arg1, arg2, flags);
}

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_OpenEx(void* arg, DriverDword flags,
                                                    DriverHandle* handle) {
    return usb::OpenEx(arg, flags, handle);
}

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_Close(DriverHandle handle) {
    return usb::Close(handle);
}

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_ResetDevice(DriverHandle handle) {
    return usb::ResetDevice(handle);
}

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_SetBaudRate(DriverHandle handle, DriverDword baud) {
    return usb::SetBaudRate(handle, baud);
}

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_GetQueueStatus(DriverHandle handle,
                                                            DriverDword* rx_bytes) {
    return usb::GetQueueStatus(handle, rx_bytes);
}

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_Write(DriverHandle handle, void* buffer,
                                                   DriverDword to_write, DriverDword* written) {
    return usb::Write(handle, buffer, to_write, written);
}

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_Read(DriverHandle handle, void* buffer,
                                                  DriverDword to_read, DriverDword* got) {
    return usb::Read(handle, buffer, to_read, got);
}

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL FT_SetBitMode(DriverHandle handle, DriverByte mask,
                                                        DriverByte mode) {
    return usb::SetBitMode(handle, mask, mode);
}

// ---- optional entry points beside the nine ----

// Where each listed channel is plugged in (driver_port.h).
QV_USB_EXPORT DriverStatus QV_DRIVER_CALL QV_GetDevicePort(DriverDword index,
                                                           qv::DriverPortInfo* info) {
    return usb::GetDevicePort(index, info);
}

}  // extern "C"
