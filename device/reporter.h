// The texts of driver failures. How a failure reaches a person is the
// session's reporter (session.h): the window shows a modal error box, the
// command line prints to stderr, tests record. The layer itself never shows
// anything.
#pragma once

#include <string>

#include "driver_api.h"

namespace qv {

class Session;

// The short text for a driver status: " - Invalid Handle..." for 1 and so on
// up to 17; for larger values a text naming the number; empty for 0.
std::string StatusText(DriverStatus status);

// prefix immediately followed by StatusText(status).
std::string DeviceErrorMessage(const std::string& prefix, DriverStatus status);

// Does nothing for status 0; otherwise records the failure in the session and
// reports DeviceErrorMessage through its reporter.
void ReportDeviceError(Session& session, const std::string& prefix, DriverStatus status);

}  // namespace qv
