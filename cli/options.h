// The command line's options: the common ones (--simulate, --driver, -q, -v,
// --json) here, each command's in the command's own file (command.h), parsed
// with their help text and checked before any driver is loaded or module
// touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json_report.h"
#include "module_choice.h"
#include "output.h"
#include "run_inputs.h"

namespace qv::cli {

struct Options {
    bool simulate = false;
    std::string bench;  // empty: the bench of the environment, else the default bench
    bool driverGiven = false;
    std::string driver;
    bool quiet = false;
    bool verbose = false;                  // say which driver is in use
    std::vector<app::ModuleName> modules;  // -d, -s and -p, in the order given
    bool all = false;                      // --all
    std::string file;
    bool exact = false;       // --exact: the run with the documented wire order
    app::ClockRequest clock;  // --clock, as asked
    // --init-clocks, --part and --family (app::ApplyFpgaOptions).
    RunOptions fpga;
    bool json = false;  // --json: one document on stdout (json_report.h)
    // --board or --pins (app::BoardFromOptions): the wiring every command
    // that touches a module follows.
    Board board = DefaultBoard();
};

class Command;

// One line of the exit-code table: the codes and what they mean. The one
// list of them, which the top-level help prints and the manual page and the
// manual repeat.
struct ExitCodeRow {
    std::vector<int> codes;
    const char* meaning;  // wrapped for an 80-column help, lines after the first indented
};
const std::vector<ExitCodeRow>& ExitCodeTable();

// The command line, parsed and checked, before any driver is loaded.
struct Parsed {
    Parsed();
    ~Parsed();
    Options options;
    // The command given; null until the arguments parsed.
    std::unique_ptr<Command> command;
    // The --json document, from the moment the arguments parsed (usage
    // errors of the parser itself stay text).
    std::unique_ptr<JsonReport> json;
};

// Parses the arguments and checks the options' values. -1 when the command
// is to run, else the exit code to end with (help and version included).
// Prints what parsing has to say on `console` (and, once the document is
// made, hands it to `console`); loads nothing and touches no module.
int Parse(int argc, char** argv, Parsed* parsed, Console& console);

}  // namespace qv::cli
