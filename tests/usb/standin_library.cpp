// A stand-in for a vendor's driver library that carries its own copy of
// libusb-1.0 and exports it, as such libraries do: the nine driver calls, and
// libusb_init (in standin_libusb.cpp). Its number-only list call calls
// libusb_init through an ordinary call, one the dynamic linker may bind to
// any libusb_init of the process, and counts 1 module when its own ran, 0
// when another one (the program's libusb-1.0) answered.
#include "driver_api.h"
#include "standin_libusb.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

using qv::DriverByte;
using qv::DriverDword;
using qv::DriverHandle;
using qv::DriverStatus;

STANDIN_EXPORT DriverStatus FT_ListDevices(void* arg1, void*, DriverDword flags) {
    if (flags != qv::kListNumberOnly || !arg1)
        return qv::kStatusInvalidParameter;
    const int before = standin_own_libusb_inits;
    // The default context: should another libusb_init answer, it is the only
    // thing it keeps.
    libusb_init(nullptr);
    *static_cast<DriverDword*>(arg1) = standin_own_libusb_inits > before ? 1 : 0;
    return qv::kStatusOk;
}
STANDIN_EXPORT DriverStatus FT_OpenEx(void*, DriverDword, DriverHandle*) {
    return qv::kStatusDeviceNotFound;
}
STANDIN_EXPORT DriverStatus FT_Close(DriverHandle) {
    return qv::kStatusInvalidHandle;
}
STANDIN_EXPORT DriverStatus FT_ResetDevice(DriverHandle) {
    return qv::kStatusInvalidHandle;
}
STANDIN_EXPORT DriverStatus FT_SetBaudRate(DriverHandle, DriverDword) {
    return qv::kStatusInvalidHandle;
}
STANDIN_EXPORT DriverStatus FT_GetQueueStatus(DriverHandle, DriverDword*) {
    return qv::kStatusInvalidHandle;
}
STANDIN_EXPORT DriverStatus FT_Write(DriverHandle, void*, DriverDword, DriverDword*) {
    return qv::kStatusInvalidHandle;
}
STANDIN_EXPORT DriverStatus FT_Read(DriverHandle, void*, DriverDword, DriverDword*) {
    return qv::kStatusInvalidHandle;
}
STANDIN_EXPORT DriverStatus FT_SetBitMode(DriverHandle, DriverByte, DriverByte) {
    return qv::kStatusInvalidHandle;
}
