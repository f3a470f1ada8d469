/*
 * Finds attached modules by asking the driver for a count and then querying each index, with the
 * answers left in the Session. The two open functions look for an exact description or serial,
 * open that module, set DeviceIsOpen and make a first queue query. CloseDeviceIfOpen relies on
 * that mark to decide whether there is anything to close.
 */
#include "device_list.h"

#include "device.h"

namespace qv {

void ListDeviceNames(Session& s, DeviceNameList& names) {
    s.DeviceIsOpen = false;
    if (GetFTDeviceCount(s) != kStatusOk)
        return;
    std::size_t k = 0;
    // k moves only when a name is stored, so unreadable or blank entries leave no gaps.
    for (std::uint32_t i = 0; i < s.DeviceCount && k < names.size(); ++i) {
        if (GetDeviceDescriptionByIndex(s, i) == kStatusOk && s.DeviceStringBuffer[0] != '\0')
            names[k++] = s.DeviceDescription;
    }
}

bool OpenDeviceByName(Session& s, const std::string& wanted) {
    s.DeviceIsOpen = false;
    std::string found;
    if (GetFTDeviceCount(s) != kStatusOk)
        return false;
    for (std::uint32_t i = 0; i < s.DeviceCount; ++i) {
        const bool last = i + 1 == s.DeviceCount;
        if (GetDeviceDescriptionByIndex(s, i) != kStatusOk) {
            if (last)
                return false;
            continue;
        }
        found = s.DeviceDescription;
        // The last entry leaves the loop whether or not it matches, so the comparison below
        // decides. With modules A, B and C, looking for D ends with found holding C.
        if (last || found == wanted)
            break;
    }
    if (found != wanted)
        return false;
    if (Open_USB_Device_By_Device_Description(s, found) != kStatusOk)
        return false;
    // The module is open from here on, so the run's close must close it even
    // when this first queue query fails (the query reports its own failure).
    s.DeviceIsOpen = true;
    GetDeviceQueueStatus(s);
    return true;
}

bool OpenDeviceBySerial(Session& s, const std::string& serial) {
    s.DeviceIsOpen = false;
    if (GetFTDeviceCount(s) != kStatusOk)
        return false;
    bool attached = false;
    for (std::uint32_t i = 0; i < s.DeviceCount && !attached; ++i) {
        std::string found;
        // A serial that cannot be read counts as no match, and the search goes on.
        attached = GetDeviceSerialByIndex(s, i, &found) == kStatusOk && found == serial;
    }
    if (!attached)
        return false;
    if (Open_USB_Device_By_Serial_Number(s, serial) != kStatusOk)
        return false;
    s.DeviceIsOpen = true;
    GetDeviceQueueStatus(s);
    return true;
}

void CloseDeviceIfOpen(Session& s) {
    if (s.DeviceIsOpen)
        CloseDevice(s);
    s.DeviceIsOpen = false;
}

}  // namespace qv
