// A driver library loaded at run time: the vendor's (the platform's default
// library) or any library named by its path that exports the nine calls.
// Every one of the nine entry points resolves or the load fails; the optional
// ones (TableDriver::Optional) are resolved once, at the load.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "driver.h"
#include "failure.h"
#include "library.h"

namespace qv {

class LibraryDriver : public TableDriver {
  public:
    LibraryDriver(platform::SharedLibrary library, const DriverTable& table, Optional optional,
                  std::string shownName);

    // A library with quorvane_listing_line: its latest listing's report, and
    // each of its lines handed to the sink given to SayWith once, as a
    // count or an open brings it up (the library no longer prints them).
    DriverStatus ListDevices(void* arg1, void* arg2, DriverDword flags) override;
    DriverStatus OpenEx(void* arg, DriverDword flags, DriverHandle* handle) override;
    ListingReport LastListing() const override;
    void SayWith(std::function<void(const std::string& line)> say);

    // The library as messages name it: its path as given, or the default
    // library's file name.
    const std::string& name() const { return name_; }
    // The full path of the file the system loaded, on Windows; empty
    // elsewhere (platform::SharedLibrary::Path).
    std::string path() const { return library_.Path(); }
    // Another entry point of the library by name (one the driver calls do not
    // need); null when it has none.
    void* FindEntryPoint(const char* symbol) const { return library_.Symbol(symbol); }

  private:
    void SayNewLines();

    platform::SharedLibrary library_;  // keeps the entry points valid
    std::string name_;
    ListingLine_fn listingLine_ = nullptr;
    std::mutex sayMutex_;
    std::function<void(const std::string&)> say_;  // guarded by sayMutex_
    std::set<std::string> said_;                   // guarded by sayMutex_
};

// The driver library's file name on this platform: ftd2xx.dll on Windows,
// libftd2xx.dylib on macOS, libftd2xx.so elsewhere.
const char* DefaultDriverLibraryName();

// Whether a loaded driver library's calls reach its own symbols before the
// program's: a library with its own copy of libusb-1.0 then uses that copy
// even though the program links libusb-1.0 too (platform::
// LibrariesUseTheirOwnSymbols).
bool DriverLibrariesUseTheirOwnSymbols();

// Loads a driver library and resolves all nine entry points. An empty path
// loads the platform's default library (on Windows it is looked for only in
// the application's folder and the system folders). A failure (kind Driver)
// names the library, the entry point (if one was missing) and the operating
// system's reason. A path that names anything but a regular file (a FIFO, a
// folder, a device, a file of /proc) is refused before the system's loader
// sees it, so it can never block the program; a link to a library is fine.
// On Windows the path is UTF-8, of any length.
Expected<std::shared_ptr<LibraryDriver>> LoadDriverLibrary(const std::string& path);

}  // namespace qv
