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
    // The platform's driver library. On Linux and macOS, when it is not
    // installed, the USB driver built into the program instead.
    Vendor,
    Simulated,  // the simulated module beside the program
    Path,       // a driver library named by its path
    Usb,        // the USB driver built into the program (--driver usb)
};

// The --driver value that picks the built-in USB driver.
constexpr const char* kUsbDriverName = "usb";

// One driver as the programs know it.
struct DriverEntry {
    DriverSource source;
    // The --driver value that picks it (kUsbDriverName), or null when none
    // does (the vendor's library is the default; --simulate picks the
    // simulated module; any other value is a path).
    const char* optionWord;
    // How messages name it: "the USB driver built into the program".
    const char* title;
    // Whether this build has it (the built-in USB driver is not on Windows,
    // where the module's own driver would have to be replaced for it).
    bool available;
};
const DriverEntry& EntryOf(DriverSource source);

// Whether this build has the built-in USB driver.
bool HaveUsbDriver();

struct DriverChoice {
    DriverSource source = DriverSource::Vendor;
    // Simulated: the bench file; empty for the one named by the environment
    // variable QUORVANE_SIM_BENCH, else the default bench of one module.
    std::string bench;
    std::string path;  // Path: the library
};

// The path a --driver value names: a path as given; a bare file name is a
// file in the current folder (never one found on the system's search path).
std::string DriverLibraryPath(const std::string& value);

// The choice a --driver value makes: "usb" is the built-in USB driver, any
// other value a library's path.
DriverChoice DriverOption(const std::string& value);

// The driver in use.
struct LoadedDriver {
    std::shared_ptr<Driver> driver;
    DriverSource source = DriverSource::Vendor;  // the one in use
    // The vendor's library was asked for and is not there: why it could not
    // be loaded (the built-in USB driver stands in for it). Empty otherwise.
    std::string standInFor;
    // DriverSource::Path: the library's path as loaded.
    std::string pathShown;
    // The driver's modules are simulated (Driver::Simulation), whichever
    // source loaded it; and their bench runs in real pace (each module as
    // fast as a real one, see benches/README.md), so a run's wall time is a
    // module's; in model pace it is not.
    bool simulated = false;
    bool realPace = false;
    // Which driver is in use, in a sentence: "using the simulated module",
    // "the driver library libftd2xx.so is not installed; using the USB
    // driver built into the program".
    std::string InUse() const;
    bool stoodIn() const { return !standInFor.empty(); }
};

// Where the lines of a driver's listing reports go as they first come up
// (the built-in USB driver's devices left out, a setting it ignored), once a
// line; none: they are only in Driver::LastListing().
using DriverNotes = std::function<void(const std::string& line)>;

// Loads the chosen driver. A bench that cannot be used fails with kind
// Input, a driver that cannot be loaded with kind Driver; the failure's text
// is one message for the person.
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

// Why the driver could not open the module `module` names, as the driver
// says it after the open failed (a module another program holds, one the
// kernel's USB serial driver keeps, one without permission); empty when it
// says nothing beyond the open's status.
std::string WhyNotOpened(const Driver& driver, const ModuleName& module);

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
