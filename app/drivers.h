// The drivers the programs know, in one table: the vendor's library, the USB
// driver built into the program, the simulated module beside the program,
// and a driver library named by its path. Each has the word that picks it,
// the title messages name it by, and how it is made; which driver is in use,
// and whether one stood in for another and why, is a value (LoadedDriver),
// never a text to search.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "failure.h"
#include "modules.h"

namespace qv::app {

// Where the driver comes from.
enum class DriverSource {
    // The vendor's driver library, the platform's (libftd2xx.so,
    // libftd2xx.dylib, ftd2xx.dll): --driver vendor, and the default on
    // Windows.
    Vendor,
    Simulated,  // the simulated module beside the program
    Path,       // a driver library named by its path
    // The USB driver built into the program (--driver usb), the default on
    // Linux and macOS.
    Usb,
};

// The --driver values that pick the built-in USB driver and the vendor's
// library.
constexpr const char* kUsbDriverName = "usb";
constexpr const char* kVendorDriverName = "vendor";

// One driver as the programs know it.
struct DriverEntry {
    DriverSource source;
    // The --driver value that picks it (kUsbDriverName, kVendorDriverName),
    // or null when none does (--simulate picks the simulated module; any
    // other value is a path).
    const char* optionWord;
    // How messages name it: "the USB driver built into the program", "the
    // vendor's driver library".
    const char* title;
    // Whether this build has it (the built-in USB driver is not on Windows,
    // where the module's own driver would have to be replaced for it).
    bool available;
};
const DriverEntry& EntryOf(DriverSource source);

// Whether this build has the built-in USB driver.
bool HaveUsbDriver();

// The driver used when no option names one: the built-in USB driver where
// this build has it (Linux and macOS), else the vendor's library (Windows).
DriverSource DefaultDriverSource();

struct DriverChoice {
    DriverSource source = DefaultDriverSource();
    // Simulated: the bench file; empty for the one named by the environment
    // variable QUORVANE_SIM_BENCH, else the default bench of one module.
    std::string bench;
    std::string path;  // Path: the library
};

// The help of --driver (one paragraph): its words, which driver is the
// default, and that any other value is a driver library's path.
std::string DriverOptionHelp();

// The path a --driver value names: a path as given; a bare file name is a
// file in the current folder (never one found on the system's search path).
std::string DriverLibraryPath(const std::string& value);

// The choice a --driver value makes: "usb" is the built-in USB driver,
// "vendor" the vendor's library, any other value a library's path (a file
// of either name is "./usb", "./vendor").
DriverChoice DriverOption(const std::string& value);

// The driver in use.
struct LoadedDriver {
    std::shared_ptr<Driver> driver;
    DriverSource source = DefaultDriverSource();  // the one in use
    // DriverSource::Path: the library's path as loaded.
    std::string pathShown;
    // The full path of the driver library's file as the system loaded it,
    // on Windows (empty elsewhere, and for the built-in USB driver).
    std::string libraryPath;
    // The driver's modules are simulated (Driver::Simulation), whichever
    // source loaded it; and their bench runs in real pace (each module as
    // fast as a real one, see docs/manual/simulated-module.md), so a run's
    // wall time is a module's; in model pace it is not.
    bool simulated = false;
    bool realPace = false;
    // Which driver is in use, in a sentence: "using the simulated module",
    // "using the USB driver built into the program", "using the vendor's
    // driver library libftd2xx.so"; on Windows with the library's full path
    // ("using the vendor's driver library C:\Quorvane\ftd2xx.dll", "using
    // the simulated module C:\Quorvane\quorvane-sim.dll"). A library that
    // says its modules are simulated is named so whatever its file's name.
    std::string InUse() const;
};

// Where the lines of a driver's listing reports go as they first come up
// (the built-in USB driver's devices left out, a setting it ignored), once a
// line; none: they are only in Driver::LastListing().
using DriverNotes = std::function<void(const std::string& line)>;

// Loads the chosen driver. A bench that cannot be used fails with kind
// Input, a driver that cannot be loaded with kind Driver; the failure's text
// is one message for the person (the vendor's library that is not installed
// says so, and that the built-in USB driver is the default). No driver
// stands in for another.
Expected<LoadedDriver> LoadChosenDriver(const DriverChoice& choice,
                                        const DriverNotes& notes = DriverNotes());

// Why the built-in USB driver's latest listing is incomplete, in one message
// (USB unavailable, devices that could not be opened, a setting it ignored,
// or, when the caller
// says that the listing found no module, where to look); empty when nothing
// is missing or the driver in use is another one.
// When the listing found no module but left out channels without an MPSSE
// engine, the message names them.
constexpr std::size_t kModulesNotCounted = static_cast<std::size_t>(-1);
std::string UsbListingProblem(const LoadedDriver& driver,
                              std::size_t modulesListed = kModulesNotCounted);

// Why the driver could not open the module `module` names, after the open
// failed with `failure`: what the driver says of it (a module another
// program holds, one the kernel's USB serial driver keeps, one without
// permission). A driver library that says nothing beyond the status "device
// not opened" gets the usual causes on Linux instead (kLibraryNotOpenedHint).
// Empty when there is nothing to add.
std::string WhyNotOpened(const Driver& driver, const ModuleName& module, const Failure& failure);

// Why a driver library on Linux may find a module and fail to open it.
extern const char* const kLibraryNotOpenedHint;

// The channels without an MPSSE engine (channel B of a 2232D, C and D of a
// 4232H) that a driver's latest listing left out (the built-in USB driver
// says which), one line per device.
std::vector<std::string> ChannelsWithoutMpsseNotes(const ListingReport& report);

// The same channels one by one, with what the driver knows of each.
struct LeftOutChannel {
    std::string description;
    std::string serial;
    std::string chip;  // "2232D", "4232H"
    char channel = 0;  // its letter
    std::string port;  // its USB port path; empty when not known
};
std::vector<LeftOutChannel> ChannelsLeftOut(const ListingReport& report);

// When `name` (a description, or a serial number when `bySerial`) names a
// channel without an MPSSE engine that the report names, the message that
// says so and which channel of the same device to use instead; empty
// otherwise.
std::string ChannelWithoutMpsseText(const ListingReport& report, const std::string& name,
                                    bool bySerial);

}  // namespace qv::app
