// The device access layer: one wrapper per driver call, on a session's driver,
// handle and buffers. Every failed call (but the bit-mode call and the
// by-index description lookup) is reported through the session as the
// operation's name followed by the status text; the caller still receives the
// status (or the count) and decides how to go on.
#pragma once

#include <cstdint>
#include <string>

#include "driver_api.h"
#include "session.h"

namespace qv {

// Conversions between text and the session's DeviceStringBuffer. Texts longer
// than 63 characters are cut to 63.
void StringToDeviceBuffer(Session& session, const std::string& text);
std::string DeviceBufferToString(Session& session);

// Wrappers. With no driver in the session they call nothing, report nothing
// (the front end has already said why the driver is missing) and fail with
// kStatusDeviceNotFound or a count of 0.
DriverStatus GetFTDeviceCount(Session& session);
DriverStatus GetDeviceDescriptionByIndex(Session& session, std::uint32_t index);  // silent
// The serial number of the module at `index`, into `serial`. Silent.
DriverStatus GetDeviceSerialByIndex(Session& session, std::uint32_t index, std::string* serial);
DriverStatus Open_USB_Device_By_Device_Description(Session& session, const std::string& name);
DriverStatus Open_USB_Device_By_Serial_Number(Session& session, const std::string& serial);
DriverStatus CloseDevice(Session& session);
DriverStatus ResetDevice(Session& session);
DriverStatus SetDeviceBaudRate(Session& session);
DriverStatus GetDeviceQueueStatus(Session& session);
// What a write did: the driver's status, the bytes asked for and the bytes
// the driver says it wrote (0 when it failed without reporting a count).
struct WriteResult {
    DriverStatus status = kStatusDeviceNotFound;
    std::uint32_t asked = 0;
    std::uint32_t written = 0;
    // Every byte asked for went to the module.
    bool complete() const { return status == kStatusOk && written == asked; }
};
// Writes the first `count` bytes of OutBuffer. Never sends more than OutBuffer
// holds: a larger count is cut to its size and the write is then short. A
// write that returns status 0 with another count than asked is reported too,
// as "FT_Write - wrote N of M bytes", and recorded as a failure.
WriteResult WriteDeviceBuffer(Session& session, std::uint32_t count);
// Returns the number of bytes read as the driver reports it (0 when the call
// failed without reporting a count), and the driver's status in `status` when
// given. Never asks for more than InBuffer holds.
std::uint32_t ReadDeviceBuffer(Session& session, std::uint32_t count,
                               DriverStatus* status = nullptr);
DriverStatus SetDeviceBitMode(Session& session, std::uint8_t mask, std::uint8_t mode);  // silent

}  // namespace qv
