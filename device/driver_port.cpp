/*
 * Finds which port a listed module is plugged into and opens a module by that port, leaving the
 * outcome in the session's DeviceIsOpen and DeviceHandle.
 */
#include "driver_port.h"

#include <cstring>

#include "device.h"
#include "reporter.h"

namespace qv {

DriverStatus GetDevicePortByIndex(Session& s, std::uint32_t index, ModulePort* port) {
    if (!DriverKnowsPorts(s.driver))
        return kStatusOtherError;
    DriverPortInfo info{};
    const DriverStatus st = s.driver->DevicePort(index, &info);
    if (st != kStatusOk)
        return st;
    // Ends both texts within their arrays, even if the driver filled them completely.
    info.port[kPortPathSize - 1] = '\0';
    info.chip[kChipNameSize - 1] = '\0';
    port->port = info.port;
    port->chip = info.chip;
    port->channel = (info.channel >= 'A' && info.channel <= 'Z') ? info.channel : 0;
    return kStatusOk;
}

bool OpenDeviceByPort(Session& s, const std::string& port) {
    s.DeviceIsOpen = false;
    if (!DriverKnowsPorts(s.driver) || GetFTDeviceCount(s) != kStatusOk)
        return false;
    bool attached = false;
    // A module whose lookup fails is passed over; the walk stops at the first match.
    for (std::uint32_t i = 0; i < s.DeviceCount && !attached; ++i) {
        ModulePort found;
        attached = GetDevicePortByIndex(s, i, &found) == kStatusOk && found.port == port;
    }
    // A path of exactly kPortPathSize characters is refused too, as it would leave no room for the
    // NUL.
    if (!attached || port.size() >= kPortPathSize)
        return false;
    char path[kPortPathSize] = {};
    std::memcpy(path, port.data(), port.size());
    const DriverStatus st = s.driver->OpenEx(path, kOpenByPortPath, &s.DeviceHandle);
    ReportDeviceError(s, "Open_USB_Device_By_Port", st);
    if (st != kStatusOk)
        return false;
    s.DeviceIsOpen = true;
    // The result is ignored: a failed query still returns true.
    GetDeviceQueueStatus(s);
    return true;
}

}  // namespace qv
