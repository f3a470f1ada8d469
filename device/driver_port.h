// Where a module is plugged in, for a driver that knows it
// (Driver::KnowsPorts, driver.h): the port of a listed module, and the open
// of a module by its port path.
#pragma once

#include <cstddef>
#include <string>

#include "driver.h"
#include "session.h"

namespace qv {

// Whether the driver knows where its modules are plugged in.
inline bool DriverKnowsPorts(const std::shared_ptr<Driver>& driver) {
    return driver && driver->KnowsPorts();
}

// What a module is, where the driver knows it.
struct ModulePort {
    std::string port;  // empty when not known
    std::string chip;  // empty when not known
    char channel = 0;  // 0 when not known
};

// The port of the module at `index` of the session's latest count. Failures
// are not reported (as the by-index description lookup's); without the
// capability, kStatusOtherError.
DriverStatus GetDevicePortByIndex(Session& session, std::uint32_t index, ModulePort* port);

// Opens the module plugged into `port` (a port path), as OpenDeviceBySerial
// does by serial number: it must be among the listed modules. False without
// the capability.
bool OpenDeviceByPort(Session& session, const std::string& port);

}  // namespace qv
