/*
 * Turns transport values into text for people: a result code into a fixed phrase, and a device's
 * bus and address into a short location. Neither function changes any state.
 */
#include "transport.h"

#include <cstdio>

namespace qv::usb {

const char* UsbResultName(UsbResult result) {
    switch (result) {
        case UsbResult::Ok:
            return "success";
        case UsbResult::Io:
            return "input/output error";
        case UsbResult::InvalidParam:
            return "invalid parameter";
        case UsbResult::Access:
            return "access denied";
        case UsbResult::NoDevice:
            return "no such device (it may have been disconnected)";
        case UsbResult::NotFound:
            return "entity not found";
        case UsbResult::Busy:
            return "resource busy";
        case UsbResult::Timeout:
            return "operation timed out";
        case UsbResult::Overflow:
            return "overflow";
        case UsbResult::Pipe:
            return "pipe error (stall)";
        case UsbResult::NoMemory:
            return "insufficient memory";
        case UsbResult::NotSupported:
            return "operation not supported";
        case UsbResult::Cancelled:
            return "transfer cancelled";
        case UsbResult::Other:
            return "other error";
    }
    // Reached only by a value outside the enumerators, since each of them returns above; callers
    // therefore get a valid string in every case.
    return "unknown error";
}

std::string DeviceInfo::location() const {
    // Both numbers are single bytes, so the longest text is "255:255", seven characters and the
    // terminator, which fits.
    char text[16];
    std::snprintf(text, sizeof text, "%03u:%03u", static_cast<unsigned>(bus),
                  static_cast<unsigned>(address));
    return text;
}

}  // namespace qv::usb
