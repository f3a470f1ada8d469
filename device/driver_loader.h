// Loads the driver library at run time and fills the driver table from it.
#pragma once

#include <string>

#include "driver_api.h"

namespace qv {

// The driver library's file name on this platform: ftd2xx.dll on Windows,
// libftd2xx.dylib on macOS, libftd2xx.so elsewhere.
const char* DefaultDriverLibraryName();

// Loads a driver library and resolves all nine entry points. An empty path
// loads the platform's default library (on Windows it is looked for only in
// the application's folder and the system folders). Every entry point
// resolves or the load fails, and then `error` names the library, the entry
// point (if one was missing) and the operating system's reason. On success the
// table is installed for the device layer; a previously loaded library is
// released first.
bool LoadDriver(const std::string& path, std::string* error);

// Releases the loaded library (if any) and clears the table.
void UnloadDriver();

// Installs a table that comes from elsewhere (an in-process driver or a test
// script). The table must be complete. Any loaded library is released.
void InstallDriverTable(const DriverTable& table);

// True when a complete table is installed.
bool DriverReady();

// The table in force; all entries are null when none is installed.
const DriverTable& Driver();

// The full path of the running program's folder, with a trailing separator;
// empty when it cannot be determined.
std::string ProgramDirectory();

}  // namespace qv
