// The program's command line and the choice of driver library at start.
#pragma once

#include <QString>
#include <QStringList>

#include "driver_loader.h"
#include "front.h"
#include "runs.h"

namespace qv::ui {

// The driver library of the platform (the default), the simulated module
// next to the program, or a driver library named on the command line.
using DriverSource = qv::front::DriverSource;

struct StartOptions {
    DriverSource source = DriverSource::Vendor;
    QString benchPath;   // Simulated: the bench file; empty for the default bench
    QString driverPath;  // Path: the library to load
    // How Program sends the file: the exact run unless --streamed; DCLK from
    // --clock (MHz).
    qv::RunOptions run;
};

struct ParsedCommandLine {
    enum class Outcome { Run, ShowHelp, ShowVersion, Error };
    Outcome outcome = Outcome::Run;
    StartOptions options;
    QString text;  // the help, the version, or the error
};

// arguments[0] is the program's name. Accepts --simulate, --simulate=BENCH,
// --driver PATH, --streamed, --clock MHZ, --help and --version.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

// Loads the chosen driver library into `driver`. Empty on success, else a
// message for the person at the window (and `driver` stays as it was).
QString LoadStartDriver(const StartOptions& options, qv::Driver* driver);

}  // namespace qv::ui
