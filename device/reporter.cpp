/*
 * Turns a numeric driver status into readable text, by a table lookup with a numbered fallback,
 * and appends it to a caller's prefix.
 */
#include "reporter.h"

namespace qv {
namespace {

// The index is the status number, so the order of entries matters; each text brings its own
// leading space because the prefix is joined to it with nothing between.
const char* const kStatusTexts[] = {
    "",
    " - Invalid Handle...",
    " - Device Not Found....",
    " - Device Not Opened...",
    " - General IO Error...",
    " - Insufficient Resources...",
    " - Invalid Parameter ...",
    " - Invalid baud rate ...",
    " Device not opened for erase  ...",
    " Device not opened for write ...",
    " - Failed to write ...",
    " - EEPROM read Failed ...",
    " - EEPROM write failed ...",
    " - EEPROM erase failed ...",
    " - EEPROM not present ...",
    " - EEPROM not programmed ...",
    " - invalid Arguments ...",
    " - other error  ...",
};

}  // namespace

std::string StatusText(DriverStatus status) {
    if (status < sizeof(kStatusTexts) / sizeof(kStatusTexts[0]))
        return kStatusTexts[status];
    return " - Unknown status " + std::to_string(status) + " ...";
}

std::string DeviceErrorMessage(const std::string& prefix, DriverStatus status) {
    return prefix + StatusText(status);
}

}  // namespace qv
