// The texts of driver failures, and how a failure reaches a person: through a
// reporter the front end installs (the window shows a modal error box, the
// command line prints to stderr, tests record). The layer itself never shows
// anything.
#pragma once

#include <functional>
#include <string>

#include "driver_api.h"

namespace qv {

// How failures reach a person; an empty one drops them.
using ErrorReporter = std::function<void(const std::string& message)>;

// The short text for a driver status: " - Invalid Handle..." for 1 and so on
// up to 17; for larger values a text naming the number; empty for 0.
std::string StatusText(DriverStatus status);

// prefix immediately followed by StatusText(status).
std::string DeviceErrorMessage(const std::string& prefix, DriverStatus status);

}  // namespace qv
