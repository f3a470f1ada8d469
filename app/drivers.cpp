/*
 * Turns a --driver value into a loaded driver and words the messages about it. DriverOption makes
 * a DriverChoice, LoadChosenDriver makes the driver for it and asks it whether its modules are
 * simulated, and LoadedDriver::InUse puts the result in a sentence. One constant table supplies
 * the option words, titles and availability to the choice, the help and the messages, so they
 * agree. The remaining functions hold no state: they turn a driver's ListingReport or a failed
 * open into text, and an empty string from them means there is nothing to say.
 */
#include "drivers.h"

#include <cstdlib>
#include <optional>

#include "file_check.h"
#include "front.h"
#include "library_driver.h"
#include "printable.h"
#include "simulated_driver.h"
#include "unicode.h"

#if defined(QUORVANE_HAVE_USB_DRIVER)
#include "usb_driver.h"
#endif

namespace qv::app {
namespace {

// Kept as a value so that the table has its USB row in every build. EntryOf(DriverSource::Usb)
// then finds a title and an availability even where the driver itself is not compiled in.
constexpr bool kHaveUsbDriver =
#if defined(QUORVANE_HAVE_USB_DRIVER)
    true;
#else
    false;
#endif

// Needs one row for each DriverSource, with Vendor first, because EntryOf falls back to the first
// row. A null option word marks a source that no --driver word picks; DriverOption steps over it.
const DriverEntry kDrivers[] = {
    {DriverSource::Vendor, kVendorDriverName, "the vendor's driver library", true},
    {DriverSource::Simulated, nullptr, "the simulated module", true},
    {DriverSource::Path, nullptr, "the driver library", true},
    {DriverSource::Usb, kUsbDriverName, "the USB driver built into the program", kHaveUsbDriver},
};

Expected<std::shared_ptr<Driver>> MakeUsbDriver(const DriverNotes& notes) {
#if defined(QUORVANE_HAVE_USB_DRIVER)
    auto usb = std::make_shared<usb::UsbDriver>();
    // An empty function is not handed on, since calling an empty std::function throws.
    if (notes)
        usb->SayWith(notes);
    return std::shared_ptr<Driver>(std::move(usb));
#else
    (void)notes;
    return Failure::Driver("This program has no USB driver of its own on this platform.");
#endif
}

// Names and serial numbers are text read from a device, so they go through Printable before they
// stand between quotes in a message.
std::string Quoted(const std::string& text) {
    return "\"" + Printable(text) + "\"";
}

}  // namespace

// The reference is into the constant table, so it stays valid for the whole run and callers may
// keep it.
const DriverEntry& EntryOf(DriverSource source) {
    for (const DriverEntry& e : kDrivers)
        if (e.source == source)
            return e;
    return kDrivers[0];
}

bool HaveUsbDriver() {
    return EntryOf(DriverSource::Usb).available;
}

DriverSource DefaultDriverSource() {
    return HaveUsbDriver() ? DriverSource::Usb : DriverSource::Vendor;
}

// The extern declaration in the header gives this constant external linkage. Without that
// declaration in view, a const pointer at namespace scope would be private to this source file.
const char* const kLibraryNotOpenedHint =
    "The module was found but could not be opened: the kernel's USB serial driver may hold the "
    "channel (--driver usb detaches it itself; or unbind the channel from the kernel's USB serial "
    "driver, or unload that driver), or you may not open its USB device (the udev rule "
    "70-quorvane.rules gives access; plug the module in again once it is installed).";

std::string DriverOptionHelp() {
    const DriverEntry& usb = EntryOf(DriverSource::Usb);
    const DriverEntry& vendor = EntryOf(DriverSource::Vendor);
    // Without a USB driver of its own (Windows) there is nothing to choose
    // the vendor's library over: the option only names another library.
    if (!usb.available)
        return std::string("The driver library to load instead of ") + vendor.title + " " +
               DefaultDriverLibraryName() +
               " (the default, from the program's folder or the system's): its path (a bare "
               "name is a file in the current folder).";
    // A build with the built-in USB driver has it as the default.
    return std::string("The driver: ") + usb.optionWord + ", " + usb.title + " (the default); " +
           vendor.optionWord + ", " + vendor.title + " " + DefaultDriverLibraryName() +
           "; any other value, the driver library at that path (a bare name is a file in the "
           "current folder: ./" +
           vendor.optionWord + " for a file of that name).";
}

std::string DriverLibraryPath(const std::string& value) {
#if defined(_WIN32)
    // The loader makes every named library a full path in the current folder.
    return value;
#else
    // A name without a slash would be looked up by the dynamic loader on its search path. The
    // prefix ties it to the current folder: "libx.so" becomes "./libx.so", while "lib/libx.so"
    // stays as it is.
    if (value.find('/') != std::string::npos)
        return value;
    return "./" + value;
#endif
}

DriverChoice DriverOption(const std::string& value) {
    DriverChoice choice;
    for (const DriverEntry& e : kDrivers) {
        // The null test must come first, as comparing a std::string with a null pointer is
        // undefined. The match is exact, so "USB" is taken as a path. Availability is not looked
        // at here: "usb" in a build without that driver still picks Usb, and loading it then fails
        // with the reason.
        if (e.optionWord && value == e.optionWord) {
            choice.source = e.source;
            return choice;
        }
    }
    choice.source = DriverSource::Path;
    choice.path = value;
    return choice;
}

// Relies on `simulated`, which LoadChosenDriver sets only after the driver is loaded; on a value
// straight from LoadDriverOf it would still be false.
std::string LoadedDriver::InUse() const {
    // The library as the system loaded it, where the system says (Windows).
    const auto file = [this](const std::string& named) {
        return libraryPath.empty() ? named : libraryPath;
    };
    switch (source) {
        case DriverSource::Vendor:
            // A simulated library can carry the vendor's name (on Windows).
            if (simulated)
                return "using the driver library " + file(DefaultDriverLibraryName()) +
                       ", a simulated module";
            return std::string("using ") + EntryOf(source).title + " " +
                   file(DefaultDriverLibraryName());
        case DriverSource::Simulated:
            return std::string("using ") + EntryOf(source).title +
                   (libraryPath.empty() ? "" : " " + libraryPath);
        case DriverSource::Path:
            return "using the driver library " + file(pathShown) +
                   (simulated ? ", a simulated module" : "");
        case DriverSource::Usb:
            return std::string("using ") + EntryOf(source).title;
    }
    // Reached only by a value that is none of the enumerators; each case above returns.
    return {};
}

namespace {

// Makes the driver and fills in its source and paths, but leaves `simulated` and `realPace` at
// false for LoadChosenDriver to set. Each case returns its own failure, and none tries another
// source.
Expected<LoadedDriver> LoadDriverOf(const DriverChoice& choice, const DriverNotes& notes) {
    LoadedDriver loaded;
    loaded.source = choice.source;
    switch (choice.source) {
        case DriverSource::Vendor: {
            Expected<std::shared_ptr<LibraryDriver>> vendor = LoadDriverLibrary(std::string());
            if (!vendor) {
                // Asked for by name where the built-in USB driver is the
                // default: say so, and that leaving the option out uses it.
                if (!HaveUsbDriver())
                    return vendor.failure();
                return Failure::Driver(vendor.failure().text + ". --driver " + kVendorDriverName +
                                       " needs " + EntryOf(DriverSource::Vendor).title +
                                       " installed; without --driver vendor, " +
                                       EntryOf(DriverSource::Usb).title + " is used.");
            }
            // The path is read while the pointer still has the library type; `loaded.driver` keeps
            // it only as a Driver.
            loaded.libraryPath = (*vendor)->path();
            loaded.driver = *vendor;
            return loaded;
        }
        case DriverSource::Usb: {
            Expected<std::shared_ptr<Driver>> usb = MakeUsbDriver(notes);
            if (!usb)
                return usb.failure();
            loaded.driver = *usb;
            return loaded;
        }
        case DriverSource::Simulated: {
            // A bench named here, or else by the environment, must be a
            // regular file: looked at without opening it, so a FIFO cannot
            // keep the program from starting.
            const std::optional<std::string> named =
                choice.bench.empty() ? platform::EnvironmentValue(sim::kBenchVariable)
                                     : std::nullopt;
            // `named` holds a value only when the choice gives no bench and the environment does,
            // so it also selects the wording of the failure below. With neither given, `bench` is
            // empty and the check is skipped.
            const std::string bench = named ? *named : choice.bench;
            if (!bench.empty()) {
                if (const Expected<void> usable = CheckRegularFile(
                        bench, named ? "bench file named by QUORVANE_SIM_BENCH" : "bench file",
                        false);
                    !usable)
                    return usable.failure();
            }
            // Gets the choice's own bench, which is empty when the environment named one; `bench`
            // serves only the check above.
            Expected<std::shared_ptr<LibraryDriver>> sim = sim::LoadSimulatedDriver(choice.bench);
            if (!sim)
                return sim.failure();
            loaded.libraryPath = (*sim)->path();
            loaded.driver = *sim;
            return loaded;
        }
        case DriverSource::Path: {
            // Set before loading, so that the path handed to the loader and the one InUse shows
            // are the same text.
            loaded.pathShown = DriverLibraryPath(choice.path);
            Expected<std::shared_ptr<LibraryDriver>> library = LoadDriverLibrary(loaded.pathShown);
            if (!library)
                return library.failure();
            if (notes)
                (*library)->SayWith(notes);
            loaded.libraryPath = (*library)->path();
            loaded.driver = *library;
            return loaded;
        }
    }
    return Failure::Driver("no driver");
}

}  // namespace

Expected<LoadedDriver> LoadChosenDriver(const DriverChoice& choice, const DriverNotes& notes) {
    Expected<LoadedDriver> loaded = LoadDriverOf(choice, notes);
    if (!loaded)
        return loaded;
    // The driver says whether its modules are simulated, whatever name it
    // was loaded by (a simulated library can carry the vendor's name).
    const DriverDword simulation = loaded->driver->Simulation();
    // Any answer but kNotSimulated counts as simulated, while real pace needs its one exact value.
    // A simulated driver in another pace therefore has `simulated` true and `realPace` false.
    loaded->simulated = simulation != kNotSimulated;
    loaded->realPace = simulation == kSimulatedRealPace;
    return loaded;
}

std::vector<std::string> ChannelsWithoutMpsseNotes(const ListingReport& report) {
    // One line per device (the report has a device's channels one after
    // another).
    std::vector<std::string> notes;
    const auto& channels = report.without_mpsse;
    // The inner loop starts at `first`, which matches its own location, so `last` always moves on
    // and the outer loop ends. Locations 5, 5, 7 give the groups [0, 2) and [2, 3), hence two
    // lines. Channels of one device that were not adjacent would be split over several lines.
    for (std::size_t first = 0, last = 0; first < channels.size(); first = last) {
        std::vector<std::string> names, letters;
        for (last = first;
             last < channels.size() && channels[last].location == channels[first].location;
             ++last) {
            names.push_back(Quoted(channels[last].names.description));
            // Count and character: builds a string of the one channel letter.
            letters.emplace_back(1, channels[last].names.channel);
        }
        const bool one = names.size() == 1;
        notes.push_back(Enumeration(names) + " (channel" + (one ? " " : "s ") +
                        Enumeration(letters) + " of a " + channels[first].chip + ") " +
                        (one ? "has" : "have") + " no MPSSE engine and cannot configure an FPGA");
    }
    return notes;
}

// One entry per channel, in the report's order. The braces fill LeftOutChannel by position, and
// since several neighbouring fields are strings, reordering them in the struct would still compile
// but mix up the values.
std::vector<LeftOutChannel> ChannelsLeftOut(const ListingReport& report) {
    std::vector<LeftOutChannel> out;
    for (const ChannelWithoutMpsse& c : report.without_mpsse)
        out.push_back({c.names.description, c.names.serial, c.chip, c.names.channel, c.port});
    return out;
}

// The driver's own explanation wins; the Linux hint is used only when that is empty, the status is
// "device not opened" and the driver is a library. A port path takes precedence over the serial
// number flag.
std::string WhyNotOpened(const Driver& driver, const ModuleName& module, const Failure& failure) {
    // The name as the open handed it to the driver: a description or serial
    // number cut to what a listing gives, a port path whole.
    const std::string own =
        module.byPort
            ? driver.WhyNotOpened(module.text, kOpenByPortPath)
            : driver.WhyNotOpened(module.text.substr(0, kMaxDescriptionLength),
                                  module.bySerial ? kOpenBySerialNumber : kOpenByDescription);
    if (!own.empty())
        return own;
#if defined(__linux__)
    // A driver library says no more than the status; on Linux the usual
    // causes of a module found and not opened are the kernel's USB serial
    // driver and the USB device's permissions.
    if (failure.kind == FailureKind::Driver && failure.driverStatus == kStatusDeviceNotOpened &&
        dynamic_cast<const LibraryDriver*>(&driver) != nullptr)
        return kLibraryNotOpenedHint;
#else
    (void)failure;
#endif
    return {};
}

std::string UsbListingProblem(const LoadedDriver& loaded, std::size_t modulesListed) {
    if (loaded.source != DriverSource::Usb || !loaded.driver)
        return {};
    const ListingReport report = loaded.driver->LastListing();
    // Without USB the rest of the report is not looked at, so this reason stands alone.
    if (!report.usb_unavailable.empty())
        return "USB cannot be used: " + report.usb_unavailable;
    std::string text;
    for (const std::string& note : report.notes) text += (text.empty() ? "" : "; ") + note;
    for (const SkippedDevice& d : report.skipped) text += (text.empty() ? "" : "; ") + d.reason;
    // A caller that does not count passes kModulesNotCounted, the largest size_t. It never equals
    // 0, so such a caller gets the notes and skipped devices but neither of the "no module"
    // messages.
    if (modulesListed == 0 && !report.without_mpsse.empty()) {
        const std::vector<std::string> notes = ChannelsWithoutMpsseNotes(report);
        text += (text.empty() ? "" : "; ") +
                std::string("No module with an MPSSE engine was found on USB: ") +
                Enumeration(notes, "; ") + ".";
    }
    // The general hint appears only when nothing more specific was collected above.
    if (text.empty() && modulesListed == 0)
        text = std::string("No module was found on USB by ") + EntryOf(DriverSource::Usb).title +
               ". " + kNoModuleHint;
    return text;
}

std::string ChannelWithoutMpsseText(const ListingReport& report, const std::string& name,
                                    bool bySerial) {
    const ChannelWithoutMpsse* c = FindChannelWithoutMpsse(report, name, bySerial);
    if (!c)
        return {};
    // Used for the refused channel and for the suggested ones alike, so the advice gives the same
    // kind of name the caller used and can be typed in its place.
    auto named = [bySerial](const ChannelNames& n) {
        return bySerial ? "serial number " + Quoted(n.serial) : Quoted(n.description);
    };
    std::string text =
        (bySerial ? "the " + named(c->names) + " belongs to" : named(c->names) + " is") +
        " channel " + c->names.channel + " of a " + c->chip +
        ": that channel has no MPSSE engine and cannot configure an FPGA";
    // Stays empty when the report knows no usable channel for the device; the message then ends
    // without advice. Otherwise an entry reads like: channel A (serial number "Q1A").
    std::vector<std::string> instead;
    for (const ChannelNames& n : c->with_mpsse)
        instead.push_back(std::string("channel ") + n.channel + " (" + named(n) + ")");
    if (!instead.empty())
        text += "; use " + Enumeration(instead, " or ");
    return text;
}

}  // namespace qv::app
