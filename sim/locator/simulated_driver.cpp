#include "simulated_driver.h"

#include <cstdlib>

#include "driver_loader.h"

namespace qv::sim {
namespace {

bool SetBenchVariable(const std::string& bench) {
#if defined(_WIN32)
    // The runtime copies the text, so a temporary is fine.
    const std::string entry = std::string(kBenchVariable) + "=" + bench;
    return _putenv(entry.c_str()) == 0;
#else
    return setenv(kBenchVariable, bench.c_str(), 1) == 0;
#endif
}

}  // namespace

std::string SimulatedDriverPath() {
    const std::string folder = ProgramDirectory();
    return folder.empty() ? std::string() : folder + kLibraryFileName;
}

bool LoadSimulatedDriver(const std::string& bench, Driver* driver, std::string* error) {
    const std::string path = SimulatedDriverPath();
    if (path.empty()) {
        if (error) *error = "cannot find the program's folder to load the simulated module";
        return false;
    }
    if (!bench.empty() && !SetBenchVariable(bench)) {
        if (error) *error = std::string("cannot set ") + kBenchVariable;
        return false;
    }
    return LoadDriver(path, driver, error);
}

}  // namespace qv::sim
