// A driver library that someone has dropped into the program's current
// folder under the driver's file name. It is a complete driver (all nine
// calls, __stdcall, undecorated names) whose only module has a description of
// its own, so whoever loads it can be told apart from the real driver.
#include <cstring>

#include "driver_api.h"
#include "planted_driver.h"

#define PLANTED_EXPORT extern "C" __declspec(dllexport)

using qv::DriverByte;
using qv::DriverDword;
using qv::DriverHandle;
using qv::DriverStatus;

namespace {
constexpr char kDescription[] = QV_PLANTED_DESCRIPTION;
}

PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_ListDevices(void* arg1, void* arg2,
                                                          DriverDword flags) {
    if (flags == qv::kListNumberOnly) {
        *static_cast<DriverDword*>(arg1) = 1;
        return qv::kStatusOk;
    }
    if (flags == qv::kListByIndexDescription && reinterpret_cast<std::uintptr_t>(arg1) == 0) {
        std::memcpy(arg2, kDescription, sizeof kDescription);
        return qv::kStatusOk;
    }
    return qv::kStatusDeviceNotFound;
}
PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_OpenEx(void*, DriverDword, DriverHandle*) {
    return qv::kStatusDeviceNotOpened;
}
PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_Close(DriverHandle) {
    return qv::kStatusInvalidHandle;
}
PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_ResetDevice(DriverHandle) {
    return qv::kStatusInvalidHandle;
}
PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_SetBaudRate(DriverHandle, DriverDword) {
    return qv::kStatusInvalidHandle;
}
PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_GetQueueStatus(DriverHandle, DriverDword*) {
    return qv::kStatusInvalidHandle;
}
PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_Write(DriverHandle, void*, DriverDword,
                                                    DriverDword*) {
    return qv::kStatusInvalidHandle;
}
PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_Read(DriverHandle, void*, DriverDword, DriverDword*) {
    return qv::kStatusInvalidHandle;
}
PLANTED_EXPORT DriverStatus QV_DRIVER_CALL FT_SetBitMode(DriverHandle, DriverByte, DriverByte) {
    return qv::kStatusInvalidHandle;
}
