// What both programs say and check the same way, whatever draws them: the
// result texts of the window (which the command line prints too), the checks
// of the start options' values with their messages, and the choice and
// loading of the driver.
#pragma once

#include <cstdint>
#include <string>

#include "driver_loader.h"

namespace qv::front {

// Result texts.
constexpr const char* kProgrammedOk = "Programmed OK";
constexpr const char* kProgrammingFail = "Programming FAIL";
constexpr const char* kResetOk = "Reset OK";
constexpr const char* kResetFail = "Reset FAIL";
constexpr const char* kDeviceNameNotValid = "Device Name Not Valid";
constexpr const char* kFileNameNotValid = "File Name Not Valid";
// The file box's text until a file is chosen.
constexpr const char* kFileMask = "*.RBF";

// Where the driver comes from.
enum class DriverSource {
    Vendor,     // the platform's driver library (the default)
    Simulated,  // the simulated module beside the program
    Path,       // a driver library named by its path
};

struct DriverChoice {
    DriverSource source = DriverSource::Vendor;
    // Simulated: the bench file; empty for the one named by the environment
    // variable QUORVANE_SIM_BENCH, else the default bench of one module.
    std::string bench;
    std::string path;  // Path: the library
};

// Checks of option values; empty when the value is fine, else the message
// both programs give.
std::string CheckBenchValue(const std::string& bench);    // --simulate=BENCH
std::string CheckDriverValue(const std::string& path);    // --driver PATH
// --clock MHZ: a number of MHz within what DCLK can do; on success the rate in Hz.
std::string CheckClockValue(const std::string& text, std::uint32_t* hz);

// The path a --driver value names: a path as given; a bare file name is a
// file in the current folder (never one found on the system's search path).
std::string DriverLibraryPath(const std::string& value);

// Loads the chosen driver. For the simulated module, a bench that cannot be
// used is a failure too, with its reason (and `benchProblem`, when given, is
// set). On failure `error` holds one message for the person, and `driver` is
// left as it was.
bool LoadChosenDriver(const DriverChoice& choice, Driver* driver, std::string* error,
                      bool* benchProblem = nullptr);

// Help text lines shared by both programs' --help.
extern const char* const kSimulateHelp;
extern const char* const kDriverHelp;
extern const char* const kClockHelp;

}  // namespace qv::front
