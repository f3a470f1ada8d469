// A tiny driver library for the loader tests. It answers the number-only list
// call with a count of 7, so a test can see that calls go through it. Built
// once complete, once without FT_SetBitMode, and once with no module
// attached (a count of 0: hardware with nothing plugged in, for the
// programs' tests).
#include <cstdint>

#include "driver_api.h"

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using qv::DriverByte;
using qv::DriverDword;
using qv::DriverHandle;
using qv::DriverStatus;

FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_ListDevices(void* arg1, void*, DriverDword flags) {
    if (flags != qv::kListNumberOnly)
        return qv::kStatusDeviceNotFound;
#if defined(QV_NO_MODULES)
    *static_cast<DriverDword*>(arg1) = 0;
#else
    *static_cast<DriverDword*>(arg1) = 7;
#endif
    return qv::kStatusOk;
}
FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_OpenEx(void*, DriverDword, DriverHandle*) {
    return qv::kStatusDeviceNotFound;
}
FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_Close(DriverHandle) {
    return qv::kStatusInvalidHandle;
}
FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_ResetDevice(DriverHandle) {
    return qv::kStatusInvalidHandle;
}
FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_SetBaudRate(DriverHandle, DriverDword) {
    return qv::kStatusInvalidHandle;
}
FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_GetQueueStatus(DriverHandle, DriverDword*) {
    return qv::kStatusInvalidHandle;
}
FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_Write(DriverHandle, void*, DriverDword, DriverDword*) {
    return qv::kStatusInvalidHandle;
}
FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_Read(DriverHandle, void*, DriverDword, DriverDword*) {
    return qv::kStatusInvalidHandle;
}
#if !defined(QV_OMIT_SETBITMODE)
FAKE_EXPORT DriverStatus QV_DRIVER_CALL FT_SetBitMode(DriverHandle, DriverByte, DriverByte) {
    return qv::kStatusInvalidHandle;
}
#endif
