/*
 * Supplies the refusals for capabilities a driver lacks, the search for a channel left out of a
 * listing, and a driver that forwards its calls to C functions. An optional call goes to its entry
 * point if one was given, otherwise to the base class's refusal.
 */
#include "driver.h"

namespace qv {

DriverStatus Driver::DevicePort(DriverDword, DriverPortInfo*) {
    return kStatusOtherError;
}

DriverStatus Driver::WaitForIo(DriverHandle, DriverDword, DriverDword* events) {
    // Cleared although the call fails, so a caller that reads the events anyway finds none.
    if (events)
        *events = 0;
    return kStatusOtherError;
}

DriverStatus Driver::SetTimeouts(DriverHandle, DriverDword, DriverDword) {
    return kStatusOtherError;
}

DriverStatus Driver::SetLatencyTimer(DriverHandle, DriverByte) {
    return kStatusOtherError;
}

// The result points into `report`, so it is valid only while that report lives unchanged.
const ChannelWithoutMpsse* FindChannelWithoutMpsse(const ListingReport& report,
                                                   const std::string& name, bool bySerial) {
    if (name.empty())
        return nullptr;
    for (const ChannelWithoutMpsse& c : report.without_mpsse) {
        const std::string& text = bySerial ? c.names.serial : c.names.description;
        // A 70-character description is found by its first 63 characters but not by its first 62;
        // a text of 63 or fewer must match whole.
        if (text == name || (text.size() > kMaxListedText && name.size() == kMaxListedText &&
                             text.compare(0, kMaxListedText, name) == 0))
            return &c;
    }
    return nullptr;
}

TableDriver::TableDriver(const DriverTable& table, Optional optional)
    : table_(table), optional_(optional) {}

// Pastes FT_ onto the call's name, so Close forwards to table_.FT_Close.
#define QV_TABLE_DRIVER_CALL(name, params, args) \
    DriverStatus TableDriver::name params {      \
        return table_.FT_##name args;            \
    }
QV_DRIVER_CALLS(QV_TABLE_DRIVER_CALL)
#undef QV_TABLE_DRIVER_CALL

DriverStatus TableDriver::DevicePort(DriverDword index, DriverPortInfo* info) {
    // The qualified call runs the base version; an unqualified one would dispatch back here and
    // recurse without end.
    if (!optional_.devicePort)
        return Driver::DevicePort(index, info);
    return optional_.devicePort(index, info);
}

DriverStatus TableDriver::WaitForIo(DriverHandle handle, DriverDword timeoutMs,
                                    DriverDword* events) {
    if (!optional_.waitForIo)
        return Driver::WaitForIo(handle, timeoutMs, events);
    return optional_.waitForIo(handle, timeoutMs, events);
}

DriverStatus TableDriver::SetTimeouts(DriverHandle handle, DriverDword readMs,
                                      DriverDword writeMs) {
    if (!optional_.setTimeouts)
        return Driver::SetTimeouts(handle, readMs, writeMs);
    return optional_.setTimeouts(handle, readMs, writeMs);
}

DriverStatus TableDriver::SetLatencyTimer(DriverHandle handle, DriverByte ms) {
    if (!optional_.setLatencyTimer)
        return Driver::SetLatencyTimer(handle, ms);
    return optional_.setLatencyTimer(handle, ms);
}

}  // namespace qv
