// How a program finds the simulated module's driver library and tells it which
// bench to simulate. The library sits beside the programs and reads the bench
// file named by the environment variable when it is first called.
#pragma once

#include <string>

#include "driver_loader.h"

namespace qv::sim {

constexpr const char* kBenchVariable = "QUORVANE_SIM_BENCH";

// The library's file name as the build produced it (ftd2xx.dll on Windows).
constexpr const char* kLibraryFileName = QUORVANE_SIM_LIBRARY_NAME;

// The library's full path beside the running program; empty when the
// program's folder cannot be found.
std::string SimulatedDriverPath();

// Loads the simulated library as a driver. A non-empty bench names the bench
// file it simulates (else it uses its default bench or one named in the
// environment already). On failure `error` says why.
bool LoadSimulatedDriver(const std::string& bench, Driver* driver, std::string* error);

}  // namespace qv::sim
