// Checks of what a person names as input before anything touches a module.
#pragma once

#include <string>

#include "failure.h"

namespace qv::app {

// Whether `path` can be sent as a configuration file: it must exist, be
// readable, be a regular file of known size (not a FIFO, a folder or a
// device, and not a file of the kernel's /proc or /sys, whose contents are
// made up as they are read and whose size says nothing) and hold at least
// one byte. When it cannot, an input failure with one message naming it.
// Only looks: nothing is opened, so a FIFO neither blocks nor loses its data.
Expected<void> CheckConfigurationFile(const std::string& path);

// The command line's check of the file to send: a regular file of known size
// that may be read and holds at least one byte, looked at as the run opens
// it (CheckConfigurationFileAt, config_file.h).
Expected<void> CheckFileToSend(const std::string& path);

}  // namespace qv::app
