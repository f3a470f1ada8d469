// The windows' start options, read the same way by the Qt window and the
// Win32 window: --simulate[=BENCH], --driver DRIVER, --streamed, --exact, --clock MHZ,
// --init-clocks N, --part NAME, --family NAME, --board BOARD, --pins PINS,
// --help, --version and a FILE
// for the file box, with front's checks and texts, and the loading of the
// driver they choose with the one message a window shows when it fails.
#pragma once

#include <string>
#include <vector>

#include "drivers.h"
#include "failure.h"
#include "front.h"
#include "runs.h"

namespace qv::app {

// How the window's Program runs when no start option says otherwise: the
// streamed run, DCLK at 6 MHz, the documented count of clocks after CONF_DONE.
RunOptions WindowRunDefaults();

struct WindowStartOptions {
    // The platform's default driver (DefaultDriverSource), the one --driver
    // names (usb, vendor, a library's path), or the simulated module beside
    // the program.
    DriverChoice driver;
    // How Program sends the file: the streamed run unless --exact (--streamed
    // is taken too, and says the default); DCLK from --clock (MHz); the clocks
    // after CONF_DONE and the FPGA named from --init-clocks, --part and
    // --family (ApplyFpgaOptions); the board from --board or --pins
    // (BoardFromOptions).
    RunOptions run = WindowRunDefaults();
    // The file the window starts with in its file box (a file manager opens
    // an .rbf file this way); empty: the file box shows its mask.
    std::string file;
};

struct WindowCommandLine {
    enum class Outcome { Run, ShowHelp, ShowVersion, Error };
    Outcome outcome = Outcome::Run;
    WindowStartOptions options;
    std::string text;  // the help, the version line, or the error
};

// arguments[0] is the program's name; paths are in the narrow encoding the
// programs open files with. Options may be given as --name VALUE or
// --name=VALUE; "--" ends them. A wrong option, a missing or unexpected
// value, a second FILE, --simulate with --driver, any option but --help and
// --version given twice (in the command line's words, GivenMoreThanOnce),
// --exact with --streamed and a value that front's checks refuse are errors
// with one line of text. One argument that is no option (or any after "--")
// is the FILE. On Windows "/?" asks for the help, as --help does.
WindowCommandLine ParseWindowCommandLine(const std::vector<std::string>& arguments);

// The help text (several lines, ending in a newline).
std::string WindowHelpText();
// "quorvane 2.1\n"
std::string WindowVersionText();

// Loads the driver the options choose; a failure's text is the message for
// the person at the window.
Expected<LoadedDriver> LoadWindowDriver(const WindowStartOptions& options);

}  // namespace qv::app
