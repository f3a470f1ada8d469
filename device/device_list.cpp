#include "device_list.h"

#include "device.h"

namespace qv {

bool DeviceIsOpen = false;

void ListDeviceNames(DeviceNameList& names) {
    DeviceIsOpen = false;
    if (GetFTDeviceCount() != kStatusOk) return;
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < DeviceCount && k < names.size(); ++i) {
        if (GetDeviceDescriptionByIndex(i) == kStatusOk && DeviceStringBuffer[0] != '\0')
            names[k++] = DeviceDescription;
    }
}

bool OpenDeviceByName(const std::string& wanted) {
    DeviceIsOpen = false;
    std::string found;
    if (GetFTDeviceCount() != kStatusOk) return false;
    for (std::uint32_t i = 0; i < DeviceCount; ++i) {
        const bool last = i + 1 == DeviceCount;
        if (GetDeviceDescriptionByIndex(i) != kStatusOk) {
            if (last) return false;
            continue;
        }
        found = DeviceDescription;
        if (last || found == wanted) break;
    }
    if (found != wanted) return false;
    if (Open_USB_Device_By_Device_Description(found) != kStatusOk) return false;
    // The module is open from here on, so the run's close must close it even
    // when this first queue query fails (the query reports its own failure).
    DeviceIsOpen = true;
    GetDeviceQueueStatus();
    return true;
}

void CloseDeviceIfOpen() {
    if (DeviceIsOpen) CloseDevice();
    DeviceIsOpen = false;
}

}  // namespace qv
