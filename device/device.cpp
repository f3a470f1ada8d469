#include "device.h"

#include <algorithm>
#include <cstring>

#include "driver_loader.h"
#include "reporter.h"

namespace qv {

DriverHandle DeviceHandle = nullptr;
std::uint32_t BaudRate = 0;
std::uint32_t QueueBytes = 0;
std::uint32_t DeviceCount = 0;
std::uint8_t InBuffer[kInBufferSize];
std::uint8_t OutBuffer[kOutBufferSize];
char DeviceStringBuffer[kDeviceStringBufferSize];
std::string DeviceDescription;

void StringToDeviceBuffer(const std::string& text) {
    DeviceStringBuffer[0] = '\0';
    const std::size_t n = std::min(text.size(), kMaxDescriptionLength);
    if (n == 0) return;
    std::memcpy(DeviceStringBuffer, text.data(), n);
    DeviceStringBuffer[n] = '\0';
}

std::string DeviceBufferToString() {
    DeviceStringBuffer[kDeviceStringBufferSize - 1] = '\0';
    return std::string(DeviceStringBuffer);
}

DriverStatus GetFTDeviceCount() {
    if (!DriverReady()) return kStatusDeviceNotFound;
    DriverStatus s = Driver().FT_ListDevices(&DeviceCount, nullptr, kListNumberOnly);
    ReportDeviceError("GetFTDeviceCount", s);
    return s;
}

DriverStatus GetDeviceDescriptionByIndex(std::uint32_t index) {
    if (!DriverReady()) return kStatusDeviceNotFound;
    // The index travels as the value of the first argument.
    void* arg = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
    DriverStatus s = Driver().FT_ListDevices(arg, DeviceStringBuffer, kListByIndexDescription);
    if (s == kStatusOk) DeviceDescription = DeviceBufferToString();
    return s;
}

DriverStatus Open_USB_Device_By_Device_Description(const std::string& name) {
    if (!DriverReady()) return kStatusDeviceNotFound;
    StringToDeviceBuffer(name);
    DriverStatus s = Driver().FT_OpenEx(DeviceStringBuffer, kOpenByDescription, &DeviceHandle);
    ReportDeviceError("Open_USB_Device_By_Device_Description", s);
    return s;
}

DriverStatus CloseDevice() {
    if (!DriverReady()) return kStatusDeviceNotFound;
    DriverStatus s = Driver().FT_Close(DeviceHandle);
    ReportDeviceError("FT_Close", s);
    return s;
}

DriverStatus ResetDevice() {
    if (!DriverReady()) return kStatusDeviceNotFound;
    DriverStatus s = Driver().FT_ResetDevice(DeviceHandle);
    ReportDeviceError("FT_ResetDevice", s);
    return s;
}

DriverStatus SetDeviceBaudRate() {
    if (!DriverReady()) return kStatusDeviceNotFound;
    DriverStatus s = Driver().FT_SetBaudRate(DeviceHandle, BaudRate);
    ReportDeviceError("FT_SetBaudRate", s);
    return s;
}

DriverStatus GetDeviceQueueStatus() {
    if (!DriverReady()) return kStatusDeviceNotFound;
    DriverStatus s = Driver().FT_GetQueueStatus(DeviceHandle, &QueueBytes);
    ReportDeviceError("FT_GetQueueStatus", s);
    return s;
}

std::uint32_t WriteDeviceBuffer(std::uint32_t count) {
    if (!DriverReady()) return 0;
    DriverDword written = 0;
    DriverStatus s = Driver().FT_Write(DeviceHandle, OutBuffer, count, &written);
    ReportDeviceError("FT_Write", s);
    return written;
}

std::uint32_t ReadDeviceBuffer(std::uint32_t count) {
    if (!DriverReady()) return 0;
    count = std::min<std::uint32_t>(count, kInBufferSize);
    DriverDword got = 0;
    DriverStatus s = Driver().FT_Read(DeviceHandle, InBuffer, count, &got);
    ReportDeviceError("FT_Read", s);
    return std::min<std::uint32_t>(got, count);
}

DriverStatus SetDeviceBitMode(std::uint8_t mask, std::uint8_t mode) {
    if (!DriverReady()) return kStatusDeviceNotFound;
    return Driver().FT_SetBitMode(DeviceHandle, mask, mode);
}

}  // namespace qv
