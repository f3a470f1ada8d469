#include "front.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "config_file.h"
#include "mpsse.h"
#include "simulated_driver.h"

namespace qv::front {

const char* const kSimulateHelp =
    "Use the simulated module beside the program. As --simulate=BENCH, with the modules "
    "of the bench file BENCH; without BENCH, the bench named by QUORVANE_SIM_BENCH, else "
    "one module.";
const char* const kDriverHelp =
    "Load the driver library at PATH (a bare name is a file in the current folder).";
const char* const kClockHelp = "DCLK in MHz (default 6; up to 30 on a high-speed chip).";

std::string CheckBenchValue(const std::string& bench) {
    if (bench.empty()) return "--simulate=BENCH needs the path of a bench file.";
    return {};
}

std::string CheckDriverValue(const std::string& path) {
    if (path.empty()) return "--driver needs the path of a driver library.";
    return {};
}

std::string CheckClockValue(const std::string& text, std::uint32_t* hz) {
    const std::string range = "--clock: DCLK goes from " + std::to_string(kMinDclkHz / 1000) +
                              " kHz to " + std::to_string(kHighSpeedMaxDclkHz / 1000000) +
                              " MHz (" + std::to_string(kFullSpeedMaxDclkHz / 1000000) +
                              " MHz on a full-speed chip), in MHz: ";
    errno = 0;
    char* end = nullptr;
    const double mhz = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE ||
        !std::isfinite(mhz))
        return range + "\"" + text.substr(0, 20) + "\" is not a number.";
    if (!(mhz * 1e6 >= kMinDclkHz - 0.5 && mhz * 1e6 <= kHighSpeedMaxDclkHz + 0.5))
        return range + text.substr(0, 20) + " is out of range.";
    *hz = static_cast<std::uint32_t>(std::llround(mhz * 1e6));
    return {};
}

std::string DriverLibraryPath(const std::string& value) {
#if defined(_WIN32)
    // The loader makes every named library a full path in the current folder.
    return value;
#else
    if (value.find('/') != std::string::npos) return value;
    return "./" + value;
#endif
}

bool LoadChosenDriver(const DriverChoice& choice, Driver* driver, std::string* error,
                      bool* benchProblem) {
    if (benchProblem) *benchProblem = false;
    switch (choice.source) {
        case DriverSource::Vendor:
            return LoadDriver(std::string(), driver, error);
        case DriverSource::Simulated:
            // A bench named here must be a regular file: looked at without
            // opening it, so a FIFO cannot keep the program from starting.
            if (!choice.bench.empty()) {
                if (std::string problem = RegularFileProblem(choice.bench, "bench file", false);
                    !problem.empty()) {
                    if (error) *error = problem;
                    if (benchProblem) *benchProblem = true;
                    return false;
                }
            }
            return sim::LoadSimulatedDriver(choice.bench, driver, error, benchProblem);
        case DriverSource::Path:
            return LoadDriver(DriverLibraryPath(choice.path), driver, error);
    }
    return false;
}

}  // namespace qv::front
