// The nine driver calls of the USB driver, shared by the in-process table
// (DriverEntryPoints) and the exported library.
#pragma once

#include "driver_api.h"

namespace qv::usb::detail {

DriverStatus QV_DRIVER_CALL ListDevices(void* arg1, void* arg2, DriverDword flags);
DriverStatus QV_DRIVER_CALL OpenEx(void* arg, DriverDword flags, DriverHandle* handle);
DriverStatus QV_DRIVER_CALL Close(DriverHandle handle);
DriverStatus QV_DRIVER_CALL ResetDevice(DriverHandle handle);
DriverStatus QV_DRIVER_CALL SetBaudRate(DriverHandle handle, DriverDword baud);
DriverStatus QV_DRIVER_CALL GetQueueStatus(DriverHandle handle, DriverDword* rx_bytes);
DriverStatus QV_DRIVER_CALL Write(DriverHandle handle, void* buffer, DriverDword to_write,
                                  DriverDword* written);
DriverStatus QV_DRIVER_CALL Read(DriverHandle handle, void* buffer, DriverDword to_read,
                                 DriverDword* got);
DriverStatus QV_DRIVER_CALL SetBitMode(DriverHandle handle, DriverByte mask, DriverByte mode);

}  // namespace qv::usb::detail
