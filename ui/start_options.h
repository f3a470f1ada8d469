// The program's command line and the choice of driver library at start.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

#include "drivers.h"
#include "front.h"
#include "window_options.h"

class TForm1;

namespace qv::ui {

// The platform's default driver (qv::app::DefaultDriverSource), the one
// --driver names, or the simulated module next to the program.
using DriverSource = qv::app::DriverSource;

struct StartOptions {
    DriverSource source = qv::app::DefaultDriverSource();
    QString benchPath;   // Simulated: the bench file; empty for the default bench
    QString driverPath;  // Path: the library to load
    // How Program sends the file: the streamed run unless --exact; DCLK from
    // --clock (MHz).
    qv::RunOptions run = qv::app::WindowRunDefaults();
    QString file;  // the file the window starts with; empty: the mask
};

struct ParsedCommandLine {
    enum class Outcome { Run, ShowHelp, ShowVersion, Error };
    Outcome outcome = Outcome::Run;
    StartOptions options;
    QString text;  // the help, the version, or the error
};

// arguments[0] is the program's name. Accepts --simulate, --simulate=BENCH,
// --driver PATH, --streamed, --exact, --clock MHZ, --init-clocks N, --part
// NAME, --family NAME, --help, --version and one FILE.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

// The window as the program opens it: it lists and drives modules through
// `driver`, sends files as the options say and starts with their file in
// the file box.
std::unique_ptr<TForm1> CreateStartWindow(std::shared_ptr<qv::Driver> driver,
                                          const StartOptions& options);

// Loads the chosen driver library into `driver`. Empty on success, else a
// message for the person at the window (and `driver` stays as it was).
QString LoadStartDriver(const StartOptions& options, qv::app::LoadedDriver* driver);

}  // namespace qv::ui
