// The command line: parses the arguments, picks the module and starts the
// engine's runs, and turns their results into text and an exit code.
#pragma once

namespace qv::cli {

// Exit codes of quorvane-cli.
constexpr int kExitSuccess = 0;
constexpr int kExitRunFailed = 1;  // the FPGA did not configure or reset
constexpr int kExitUsage = 2;      // bad option, missing or unreadable file, no module chosen
constexpr int kExitNoModule = 3;   // no usable module or driver

int Run(int argc, char** argv);

// Parses and checks the arguments as Run does, printing what it would, and
// stops there: no driver is loaded and no module touched. -1 when Run would
// go on to the command, else the exit code Run would end with.
int ParseArguments(int argc, char** argv);

}  // namespace qv::cli
