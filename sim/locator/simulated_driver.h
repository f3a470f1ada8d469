// How a program finds the simulated module's driver library and tells it which
// bench to simulate. The library sits beside the programs and reads the bench
// file named by the environment variable when it is first called.
#pragma once

namespace qv::sim {

constexpr const char* kBenchVariable = "QUORVANE_SIM_BENCH";

// The library's file name as the build produced it (ftd2xx.dll on Windows).
constexpr const char* kLibraryFileName = QUORVANE_SIM_LIBRARY_NAME;

}  // namespace qv::sim
