// Checks of what a person names as input before anything touches a module.
#pragma once

#include <string>

namespace qv::app {

// Why `path` cannot be sent as a configuration file, in one message naming
// it, or empty when it can: it must exist, be readable, be a regular file of
// known size (not a FIFO, a folder or a device, and not a file of the
// kernel's /proc or /sys, whose contents are made up as they are read and
// whose size says nothing) and hold at least one byte. Only looks: nothing
// is opened, so a FIFO neither blocks nor loses its data.
std::string CheckConfigurationFile(const std::string& path);

}  // namespace qv::app
