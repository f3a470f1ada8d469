#include "device.h"

#include <algorithm>
#include <cstring>

#include "reporter.h"

namespace qv {

void StringToDeviceBuffer(Session& s, const std::string& text) {
    s.DeviceStringBuffer[0] = '\0';
    const std::size_t n = std::min(text.size(), kMaxDescriptionLength);
    if (n == 0)
        return;
    std::memcpy(s.DeviceStringBuffer, text.data(), n);
    s.DeviceStringBuffer[n] = '\0';
}

std::string DeviceBufferToString(Session& s) {
    s.DeviceStringBuffer[kDeviceStringBufferSize - 1] = '\0';
    return std::string(s.DeviceStringBuffer);
}

DriverStatus GetFTDeviceCount(Session& s) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    DriverStatus st = s.driver->ListDevices(&s.DeviceCount, nullptr, kListNumberOnly);
    ReportDeviceError(s, "GetFTDeviceCount", st);
    return st;
}

DriverStatus GetDeviceDescriptionByIndex(Session& s, std::uint32_t index) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    // The index travels as the value of the first argument.
    void* arg = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
    DriverStatus st = s.driver->ListDevices(arg, s.DeviceStringBuffer, kListByIndexDescription);
    if (st == kStatusOk)
        s.DeviceDescription = DeviceBufferToString(s);
    return st;
}

DriverStatus GetDeviceSerialByIndex(Session& s, std::uint32_t index, std::string* serial) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    void* arg = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
    char buffer[kDeviceStringBufferSize] = {};
    DriverStatus st = s.driver->ListDevices(arg, buffer, kListByIndexSerialNumber);
    buffer[kDeviceStringBufferSize - 1] = '\0';
    if (st == kStatusOk)
        *serial = buffer;
    return st;
}

DriverStatus Open_USB_Device_By_Serial_Number(Session& s, const std::string& serial) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    StringToDeviceBuffer(s, serial);
    DriverStatus st = s.driver->OpenEx(s.DeviceStringBuffer, kOpenBySerialNumber, &s.DeviceHandle);
    ReportDeviceError(s, "Open_USB_Device_By_Serial_Number", st);
    return st;
}

DriverStatus Open_USB_Device_By_Device_Description(Session& s, const std::string& name) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    StringToDeviceBuffer(s, name);
    DriverStatus st = s.driver->OpenEx(s.DeviceStringBuffer, kOpenByDescription, &s.DeviceHandle);
    ReportDeviceError(s, "Open_USB_Device_By_Device_Description", st);
    return st;
}

DriverStatus CloseDevice(Session& s) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    DriverStatus st = s.driver->Close(s.DeviceHandle);
    ReportDeviceError(s, "FT_Close", st);
    return st;
}

DriverStatus ResetDevice(Session& s) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    DriverStatus st = s.driver->ResetDevice(s.DeviceHandle);
    ReportDeviceError(s, "FT_ResetDevice", st);
    return st;
}

DriverStatus SetDeviceBaudRate(Session& s) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    DriverStatus st = s.driver->SetBaudRate(s.DeviceHandle, s.BaudRate);
    ReportDeviceError(s, "FT_SetBaudRate", st);
    return st;
}

DriverStatus GetDeviceQueueStatus(Session& s) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    DriverStatus st = s.driver->GetQueueStatus(s.DeviceHandle, &s.QueueBytes);
    ReportDeviceError(s, "FT_GetQueueStatus", st);
    return st;
}

WriteResult WriteDeviceBuffer(Session& s, std::uint32_t count) {
    WriteResult r;
    r.asked = count;
    if (!s.driver)
        return r;
    count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(s.OutBuffer.size()));
    DriverDword written = 0;
    r.status = s.driver->Write(s.DeviceHandle, s.OutBuffer.data(), count, &written);
    r.written = written;
    ReportDeviceError(s, "FT_Write", r.status);
    if (r.status == kStatusOk && r.written != r.asked)
        s.ReportDriverFailure("FT_Write - wrote " + std::to_string(r.written) + " of " +
                              std::to_string(r.asked) + " bytes");
    return r;
}

std::uint32_t ReadDeviceBuffer(Session& s, std::uint32_t count, DriverStatus* status) {
    if (status)
        *status = kStatusDeviceNotFound;
    if (!s.driver)
        return 0;
    count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(s.InBuffer.size()));
    DriverDword got = 0;
    DriverStatus st = s.driver->Read(s.DeviceHandle, s.InBuffer.data(), count, &got);
    if (status)
        *status = st;
    ReportDeviceError(s, "FT_Read", st);
    return std::min<std::uint32_t>(got, count);
}

DriverStatus SetDeviceBitMode(Session& s, std::uint8_t mask, std::uint8_t mode) {
    if (!s.driver)
        return kStatusDeviceNotFound;
    return s.driver->SetBitMode(s.DeviceHandle, mask, mode);
}

}  // namespace qv
