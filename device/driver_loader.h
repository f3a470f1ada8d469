// A driver: the nine entry points the device layer calls, and whatever keeps
// them valid (a library loaded at run time, or nothing for a driver that is
// part of the program). Drivers are values: every session that uses one holds
// a copy, and a loaded library stays loaded until the last copy is gone.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver_api.h"
#include "driver_wait.h"

namespace qv {

class Driver {
  public:
    Driver() = default;

    // A driver whose entry points are part of the program (the simulated
    // module in-process, a test script). The table must be complete.
    static Driver FromTable(const DriverTable& table, std::string name);

    // True when all nine entry points are there.
    bool ready() const { return table_.complete(); }
    const DriverTable& table() const { return table_; }
    // The library's path or name, for messages.
    const std::string& name() const { return name_; }
    // Another entry point of the loaded library by name (one the driver
    // calls do not need); null when there is none or no library.
    void* FindEntryPoint(const char* symbol) const;

    // Optional entry points of a driver that is part of the program (see
    // driver_port.h), found by FindEntryPoint under their names.
    Driver& WithEntryPoint(const char* symbol, void* entry);
    // Optional entry points beside the nine (null when the driver has none).
    DriverWait_fn wait_for_io = nullptr;  // driver_wait.h

  private:
    friend bool LoadDriver(const std::string& path, Driver* driver, std::string* error);

    DriverTable table_;
    std::shared_ptr<void> library_;  // unloads the library with the last copy
    std::string name_;
    // Optional entry points given with WithEntryPoint.
    std::vector<std::pair<std::string, void*>> extra_;
};

// The driver library's file name on this platform: ftd2xx.dll on Windows,
// libftd2xx.dylib on macOS, libftd2xx.so elsewhere.
const char* DefaultDriverLibraryName();

// Whether a loaded driver library's calls reach its own symbols before the
// program's: a library with its own copy of libusb-1.0 then uses that copy
// even though the program links libusb-1.0 too. True on Windows and macOS
// (where a library's references name the library that provides them) and on
// Linux (loaded with RTLD_DEEPBIND), except in builds with AddressSanitizer,
// which refuses that way of loading.
bool DriverLibrariesUseTheirOwnSymbols();

// Loads a driver library and resolves all nine entry points. An empty path
// loads the platform's default library (on Windows it is looked for only in
// the application's folder and the system folders). Every entry point
// resolves or the load fails, and then `error` names the library, the entry
// point (if one was missing) and the operating system's reason, and `driver`
// is left as it was. A path that names anything but a regular file (a FIFO,
// a folder, a device, a file of /proc) is refused before the system's loader
// sees it, so it can never block the program; a link to a library is fine.
// On Windows the path is UTF-8, of any length.
bool LoadDriver(const std::string& path, Driver* driver, std::string* error);

// The full path of the running program's folder, with a trailing separator
// (UTF-8 on Windows, however long); empty when it cannot be determined.
std::string ProgramDirectory();

}  // namespace qv
