#include "simulated_driver.h"

#include <cstdint>
#include <cstdlib>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "library_driver.h"
#include "unicode.h"

namespace qv::sim {
namespace {

bool SetBenchVariable(const std::string& bench) {
    return platform::SetEnvironmentValue(kBenchVariable, bench);
}

}  // namespace

std::string SimulatedDriverPath() {
    const std::string folder = platform::ProgramDirectory();
    if (folder.empty())
        return {};
    const std::string beside = folder + kLibraryFileName;
#if !defined(_WIN32)
    // Installed, the programs are in bin/ and the library in lib/quorvane/.
    if (::access(beside.c_str(), F_OK) != 0) {
        const std::string installed = folder + "../lib/quorvane/" + kLibraryFileName;
        if (::access(installed.c_str(), F_OK) == 0)
            return installed;
    }
#endif
    return beside;
}

Expected<std::shared_ptr<LibraryDriver>> LoadSimulatedDriver(const std::string& bench) {
    const std::string path = SimulatedDriverPath();
    if (path.empty())
        return Failure::Driver("cannot find the program's folder to load the simulated module");
    if (!bench.empty() && !SetBenchVariable(bench))
        return Failure::Driver(std::string("cannot set ") + kBenchVariable);
    Expected<std::shared_ptr<LibraryDriver>> loaded = LoadDriverLibrary(path);
    if (!loaded)
        return loaded;
    // Only a library that says its modules are simulated is used as the
    // simulated module: any other driver library under its name would drive
    // real hardware while the person believes it is a simulation.
    if (!(*loaded)->FindEntryPoint(kSimulationSymbol))
        return Failure::Driver(path + " is not the simulated module: it does not export " +
                               kSimulationSymbol + ", so it is not used");
    if ((*loaded)->Simulation() == kNotSimulated)
        return Failure::Driver(path + " is not the simulated module: its " + kSimulationSymbol +
                               " says its modules are not simulated, so it is not used");
    // A bench that cannot be used is said once, with its reason, instead of
    // as a failed count on every listing.
    using ProblemFn = std::uint32_t(QV_DRIVER_CALL*)(char* buffer, std::uint32_t size);
    if (auto problem =
            reinterpret_cast<ProblemFn>((*loaded)->FindEntryPoint(kBenchProblemEntryPoint))) {
        char text[512] = {};
        if (problem(text, sizeof text) > 0)
            return Failure::Input(text);
    }
    return loaded;
}

}  // namespace qv::sim
