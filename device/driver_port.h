// Where a module is plugged in: an optional entry point beside the nine.
//
// The nine driver calls name a module by its description or serial number
// only, and modules of one kind in a rack often share both. A driver that
// knows the USB port each listed module is plugged into offers it through
// one more entry point, quorvane_device_port, found by name when the driver is
// loaded and never required: without it (the vendor's library, the
// simulated module's driver library) nothing knows a module's port.
//
// A port path is the kernel's name of the USB port in sysfs,
// BUS-PORT[.PORT...] (bus 1, port 1 of the root hub, port 2 of the hub
// there: "1-1.2"), followed by ":" and the channel's letter when the chip
// has several channels ("1-1.2:A", "1-1.2:B"); a single-channel chip's
// module is the port alone ("1-1.3").
//
// A driver that has the entry point also opens a module by its port path:
// FT_OpenEx with kOpenByPortPath, its first argument the NUL-terminated
// path, as it does by description or serial number.
#pragma once

#include <cstddef>
#include <string>

#include "driver_api.h"
#include "driver_loader.h"
#include "session.h"

namespace qv {

// The entry point's name in a driver library.
constexpr const char* kPortEntryPoint = "quorvane_device_port";

// FT_OpenEx's flag for a port path (understood only by drivers that have the
// entry point).
constexpr DriverDword kOpenByPortPath = 0x00000100u;

constexpr std::size_t kPortPathSize = 64;  // room for the longest path and its NUL
constexpr std::size_t kChipNameSize = 16;

// What the entry point says of one module of the latest listing (C layout).
struct DriverPortInfo {
    char port[kPortPathSize];  // NUL-terminated port path; empty when not known
    char chip[kChipNameSize];  // "2232D", "2232H", "4232H", "232H"; empty for another chip
    char channel;              // 'A' to 'D'; 0 when not known
};

// index: as FT_ListDevices's by-index lookups, after a count. Status 0 and
// `info` filled, or kStatusDeviceNotFound for an index past the list, or
// kStatusInvalidParameter for a null `info`.
using DevicePort_fn = DriverStatus(QV_DRIVER_CALL*)(DriverDword index, DriverPortInfo* info);

// The driver's entry point, or null when it has none.
DevicePort_fn PortEntryPoint(const Driver& driver);

// Whether the driver knows where its modules are plugged in.
inline bool DriverKnowsPorts(const Driver& driver) {
    return PortEntryPoint(driver) != nullptr;
}

// What a module is, where the driver knows it.
struct ModulePort {
    std::string port;  // empty when not known
    std::string chip;  // empty when not known
    char channel = 0;  // 0 when not known
};

// The port of the module at `index` of the session's latest count. Failures
// are not reported (as the by-index description lookup's); without the entry
// point, kStatusOtherError.
DriverStatus GetDevicePortByIndex(Session& session, std::uint32_t index, ModulePort* port);

// Opens the module plugged into `port` (a port path), as OpenDeviceBySerial
// does by serial number: it must be among the listed modules. False without
// the entry point.
bool OpenDeviceByPort(Session& session, const std::string& port);

}  // namespace qv
