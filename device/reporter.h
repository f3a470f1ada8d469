// How failures of the device layer (and of a run's file operations) reach a
// person. The front end installs a reporter: the window shows a modal error
// box and returns when it is closed, the command line prints to stderr, tests
// record. The layer itself never shows anything.
#pragma once

#include <functional>
#include <string>

#include "driver_api.h"

namespace qv {

using ErrorReporter = std::function<void(const std::string& message)>;

// Installs the reporter; an empty one drops every message. Returns the
// previous reporter.
ErrorReporter SetErrorReporter(ErrorReporter reporter);

// Hands a message to the installed reporter.
void ReportError(const std::string& message);

// The short text for a driver status: " - Invalid Handle..." for 1 and so on
// up to 17; for larger values a text naming the number; empty for 0.
std::string StatusText(DriverStatus status);

// prefix immediately followed by StatusText(status).
std::string DeviceErrorMessage(const std::string& prefix, DriverStatus status);

// Does nothing for status 0; otherwise reports DeviceErrorMessage.
void ReportDeviceError(const std::string& prefix, DriverStatus status);

}  // namespace qv
