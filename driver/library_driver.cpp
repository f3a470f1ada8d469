#include "library_driver.h"

#include <utility>

#include "file_check.h"

namespace qv {
namespace {

// A library named by its path must be a regular file (or a link to one)
// before it is handed to the system's loader, which would open a FIFO and
// wait there for a writer, for good. One that is not there is left to the
// loader, whose reason says so.
bool NamesALibraryFile(const std::string& path) {
#if defined(_WIN32)
    return !path.empty();
#else
    return path.find('/') != std::string::npos;
#endif
}

}  // namespace

LibraryDriver::LibraryDriver(platform::SharedLibrary library, const DriverTable& table,
                             Optional optional, std::string shownName)
    : TableDriver(table, optional), library_(std::move(library)), name_(std::move(shownName)) {
    // Taken before any listing, so the library says none of its lines on
    // stderr: this program shows them.
    listingLine_ = reinterpret_cast<ListingLine_fn>(library_.Symbol(kListingLineSymbol));
    if (listingLine_)
        listingLine_(0, nullptr);
}

DriverStatus LibraryDriver::ListDevices(void* arg1, void* arg2, DriverDword flags) {
    const DriverStatus status = TableDriver::ListDevices(arg1, arg2, flags);
    if (flags & kListNumberOnly)
        SayNewLines();
    return status;
}

DriverStatus LibraryDriver::OpenEx(void* arg, DriverDword flags, DriverHandle* handle) {
    const DriverStatus status = TableDriver::OpenEx(arg, flags, handle);
    SayNewLines();
    return status;
}

ListingReport LibraryDriver::LastListing() const {
    ListingReport report;
    if (!listingLine_)
        return report;
    // A bound on the lines, should a library never say it has no more.
    for (DriverDword i = 0; i < 4096; ++i) {
        DriverListingLine line{};
        if (listingLine_(i, &line) != kStatusOk)
            break;
        line.text[kListingLineSize - 1] = '\0';
        const std::string text = line.text;
        if (line.kind == kListingLineUsbUnavailable)
            report.usb_unavailable = text;
        else if (line.kind == kListingLineSkipped)
            report.skipped.push_back({std::string(), text});
        else
            report.notes.push_back(text);
    }
    return report;
}

void LibraryDriver::SayWith(std::function<void(const std::string& line)> say) {
    std::lock_guard<std::mutex> lock(sayMutex_);
    say_ = std::move(say);
}

void LibraryDriver::SayNewLines() {
    std::function<void(const std::string&)> say;
    {
        std::lock_guard<std::mutex> lock(sayMutex_);
        say = say_;
    }
    if (!say || !listingLine_)
        return;
    const ListingReport report = LastListing();
    std::vector<std::string> lines = report.notes;
    if (!report.usb_unavailable.empty())
        lines.push_back(report.usb_unavailable);
    for (const SkippedDevice& d : report.skipped) lines.push_back(d.reason);
    for (const std::string& line : lines) {
        {
            std::lock_guard<std::mutex> lock(sayMutex_);
            if (!said_.insert(line).second)
                continue;
        }
        say(line);
    }
}

const char* DefaultDriverLibraryName() {
#if defined(_WIN32)
    return "ftd2xx.dll";
#elif defined(__APPLE__)
    return "libftd2xx.dylib";
#else
    return "libftd2xx.so";
#endif
}

bool DriverLibrariesUseTheirOwnSymbols() {
    return platform::LibrariesUseTheirOwnSymbols();
}

Expected<std::shared_ptr<LibraryDriver>> LoadDriverLibrary(const std::string& path) {
    const std::string shown = path.empty() ? DefaultDriverLibraryName() : path;
    if (NamesALibraryFile(path)) {
        const FileCheck check = CheckFileAt(path, false);
        if (check.fault == FileCheck::Fault::NotRegular ||
            check.fault == FileCheck::Fault::PseudoFile)
            return Failure::Driver("Cannot load the driver library " + shown + ": " + check.reason);
    }
    using Search = platform::SharedLibrary::Search;
    Expected<platform::SharedLibrary> library = platform::SharedLibrary::Open(
        shown, path.empty() ? Search::ApplicationAndSystem : Search::AsNamed);
    if (!library)
        return Failure::Driver("Cannot load the driver library " + shown + ": " +
                               library.failure().text);
    DriverTable table;
    std::string failed, reason;
    auto resolve = [&](const char* name, auto* slot) {
        void* entry = library->Symbol(name, &reason);
        if (!entry) {
            failed = name;
            return false;
        }
        *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(entry);
        return true;
    };
#define QV_RESOLVE(name, ...) &&resolve("FT_" #name, &table.FT_##name)
    const bool complete = true QV_DRIVER_CALLS(QV_RESOLVE);
#undef QV_RESOLVE
    if (!complete)
        return Failure::Driver("The driver library " + shown + " lacks the entry point " + failed +
                               ": " + reason);
    // Optional entry points: a library without them is complete all the same.
    OptionalEntryPoints optional;
    optional.devicePort = reinterpret_cast<DevicePort_fn>(library->Symbol(kDevicePortSymbol));
    optional.waitForIo = reinterpret_cast<WaitForIo_fn>(library->Symbol(kWaitForIoSymbol));
    optional.simulation = reinterpret_cast<Simulation_fn>(library->Symbol(kSimulationSymbol));
    optional.setTimeouts = reinterpret_cast<SetTimeouts_fn>(library->Symbol(kSetTimeoutsSymbol));
    optional.setLatencyTimer =
        reinterpret_cast<SetLatencyTimer_fn>(library->Symbol(kSetLatencyTimerSymbol));
    // A real driver library stays loaded for the process's life: unloading
    // the vendor's joins its event thread (about 100 ms), which would hold up
    // the program's exit. A simulated one is let go with its last driver, so
    // a fresh copy starts afresh.
    if (!optional.simulation)
        library->KeepLoadedForTheProcess();
    return std::make_shared<LibraryDriver>(std::move(*library), table, optional, shown);
}

}  // namespace qv
