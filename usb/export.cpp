// The exported driver library: the nine calls under their driver names, and
// the optional wait, with C linkage. Everything else in the library is hidden.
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

// ---- The optional wait beside the nine (driver_wait.h) ----

QV_USB_EXPORT DriverStatus QV_DRIVER_CALL quorvane_wait_for_io(DriverHandle handle,
                                                               DriverDword timeout_ms,
                                                               DriverDword* events) {
    return usb::WaitForIo(handle, timeout_ms, events);
}

}  // extern "C"
