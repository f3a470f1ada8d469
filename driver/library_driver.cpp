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
    : TableDriver(table, optional), library_(std::move(library)), name_(std::move(shownName)) {}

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
    return std::make_shared<LibraryDriver>(std::move(*library), table, optional, shown);
}

}  // namespace qv
