// How a program finds the simulated module's driver library and tells it which
// bench to simulate. The library sits beside the programs and reads the bench
// file named by the environment variable when it is first called.
#pragma once

#include <memory>
#include <string>

#include "failure.h"
#include "library_driver.h"

namespace qv::sim {

constexpr const char* kBenchVariable = "QUORVANE_SIM_BENCH";

// The library's entry point that says why its bench cannot be used:
//     uint32_t QV_DRIVER_CALL quorvane_sim_bench_problem(char* buffer, uint32_t size)
// copies the reason (NUL-terminated, cut to fit) and returns its full length,
// 0 when the bench is fine.
constexpr const char* kBenchProblemEntryPoint = "quorvane_sim_bench_problem";

// The library's file name as the build produced it (quorvane-sim.dll on
// Windows).
constexpr const char* kLibraryFileName = QUORVANE_SIM_LIBRARY_NAME;

// The library's full path beside the running program (or, for an installed
// program in bin/, in ../lib/quorvane/); empty when the program's folder
// cannot be found.
std::string SimulatedDriverPath();

// Loads the simulated library as a driver. A non-empty bench names the bench
// file it simulates (it takes precedence over the environment's); else the
// library uses the bench named in the environment, or its default bench. A
// bench that cannot be used fails the load with kind Input, saying why; a
// library that cannot be loaded, or that does not say through
// quorvane_simulation that its modules are simulated, fails with kind Driver.
Expected<std::shared_ptr<LibraryDriver>> LoadSimulatedDriver(const std::string& bench);

}  // namespace qv::sim
