// The device access layer: the one device handle, the two transfer buffers,
// and one wrapper per driver call. Every failed call (but the bit-mode call and
// the by-index description lookup) is reported through the installed
// reporter as the operation's name followed by the status text; the caller
// still receives the status (or the count) and decides how to go on.
//
// All state is process-wide and single-instance; runs own it from the open of
// a module to its close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver_api.h"

namespace qv {

constexpr std::size_t kInBufferSize = 0x100000;  // 1,048,576 bytes
constexpr std::size_t kOutBufferSize = 0x8000;   // 32,768 bytes
// The longest description the driver writes is 63 characters and its NUL.
constexpr std::size_t kDeviceStringBufferSize = 64;
constexpr std::size_t kMaxDescriptionLength = kDeviceStringBufferSize - 1;

extern DriverHandle DeviceHandle;  // handle of the open module; null at start-up
extern std::uint32_t BaudRate;     // handed to the driver by SetDeviceBaudRate
extern std::uint32_t QueueBytes;   // receive-queue count last reported by the driver
extern std::uint32_t DeviceCount;  // attached modules, from the last successful count
extern std::uint8_t InBuffer[kInBufferSize];    // every read lands at index 0
extern std::uint8_t OutBuffer[kOutBufferSize];  // every write starts at index 0
extern char DeviceStringBuffer[kDeviceStringBufferSize];  // NUL-terminated, for the driver
extern std::string DeviceDescription;  // from the last successful by-index lookup

// Conversions between text and DeviceStringBuffer. Texts longer than 63
// characters are cut to 63.
void StringToDeviceBuffer(const std::string& text);
std::string DeviceBufferToString();

// Wrappers. With no driver installed they call nothing, report nothing (the
// front end has already said why the driver is missing) and fail with
// kStatusDeviceNotFound or a count of 0.
DriverStatus GetFTDeviceCount();
DriverStatus GetDeviceDescriptionByIndex(std::uint32_t index);  // silent
DriverStatus Open_USB_Device_By_Device_Description(const std::string& name);
DriverStatus CloseDevice();
DriverStatus ResetDevice();
DriverStatus SetDeviceBaudRate();
DriverStatus GetDeviceQueueStatus();
// Returns the number of bytes written as the driver reports it (0 when the
// call failed without reporting a count).
std::uint32_t WriteDeviceBuffer(std::uint32_t count);
// Returns the number of bytes read as the driver reports it (0 when the call
// failed without reporting a count). Never asks for more than InBuffer holds.
std::uint32_t ReadDeviceBuffer(std::uint32_t count);
DriverStatus SetDeviceBitMode(std::uint8_t mask, std::uint8_t mode);  // silent

}  // namespace qv
