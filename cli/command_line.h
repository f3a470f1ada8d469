// The command line: parses the arguments, hands the command to the core
// (app/app_core.h) and prints what it returns, with its exit code.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app_core.h"
#include "drivers.h"
#include "failure.h"
#include "front.h"
#include "interrupts.h"

namespace qv::cli {

// Exit codes of quorvane-cli (the core's table).
constexpr int kExitSuccess = app::kExitSuccess;
constexpr int kExitRunFailed = app::kExitRunFailed;  // the FPGA did not configure or reset
constexpr int kExitUsage =
    app::kExitUsage;  // bad option, missing or unreadable file, no module chosen
constexpr int kExitNoModule = app::kExitNoModule;  // no usable module or driver

// Loads the driver the options chose, as app::LoadChosenDriver does.
using DriverLoader = std::function<Expected<app::LoadedDriver>(const app::DriverChoice& choice,
                                                               const app::DriverNotes& notes)>;

// One run of the command line, with everything it reads from its
// surroundings given: the arguments (the program's name first), the two
// streams, whether the error stream is a terminal and how wide it is, how a
// driver is loaded, and the latch a signal handler notes signals in. It
// never ends the process and keeps no state between runs.
struct Invocation {
    std::vector<std::string> args;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    bool errorsOnTerminal = false;
    std::function<std::size_t()> columns;             // empty: 80
    DriverLoader loadDriver;                          // empty: app::LoadChosenDriver
    const app::InterruptLatch* interrupts = nullptr;  // empty: one that never fires
    // The clock of each run (app::CoreSinks::clock); empty: the system's.
    std::function<RunClock()> runClock;
    // Starts each module's run thread (app::CoreSinks::startThread); empty:
    // std::thread.
    app::ThreadStarter startThread;
};
int Run(const Invocation& invocation);

// The program: the standard streams, the terminal, the drivers and the
// process's signal handlers (installed first thing).
int Run(int argc, char** argv);

// Parses and checks the arguments as Run does, printing what it would, and
// stops there: no driver is loaded and no module touched. -1 when Run would
// go on to the command, else the exit code Run would end with.
int ParseArguments(int argc, char** argv);

}  // namespace qv::cli
