#include "start_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <string>

#include "driver_loader.h"
#include "simulated_driver.h"


namespace qv::ui {

namespace {

constexpr const char* kSimulateName = "simulate";
constexpr const char* kDriverName = "driver";
constexpr const char* kStreamedName = "streamed";
constexpr const char* kClockName = "clock";

}  // namespace

ParsedCommandLine ParseCommandLine(const QStringList& arguments) {
    ParsedCommandLine result;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Loads a raw FPGA configuration bitstream (.rbf) into the FPGA on a USB module.");
    const QCommandLineOption simulate(
        kSimulateName,
        "Use the simulated module instead of the driver library. As --simulate=BENCH, "
        "with the modules described in the bench file BENCH.");
    const QCommandLineOption driver(kDriverName, "Load the driver library at PATH.", "PATH");
    const QCommandLineOption streamed(
        kStreamedName,
        "Program streams the file in large writes, collecting CONF_DONE and nSTATUS as "
        "they come (faster); without it, each 512-byte block waits for two pin reads.");
    const QCommandLineOption clock(
        kClockName, "DCLK in MHz for Program (default 6; up to 30 on a high-speed chip).", "MHZ");
    parser.addOption(simulate);
    parser.addOption(driver);
    parser.addOption(streamed);
    parser.addOption(clock);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    // The bench is an optional value, which the parser does not know: take
    // it off here and leave a bare --simulate.
    const QString withBench = QString("--%1=").arg(kSimulateName);
    QStringList args = arguments;
    QStringList benches;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i].startsWith(withBench)) {
            benches << args[i].mid(withBench.size());
            args[i] = QString("--%1").arg(kSimulateName);
        }
    }

    if (!parser.parse(args)) {
        result.outcome = ParsedCommandLine::Outcome::Error;
        result.text = parser.errorText();
        return result;
    }
    if (parser.isSet(help)) {
        result.outcome = ParsedCommandLine::Outcome::ShowHelp;
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.outcome = ParsedCommandLine::Outcome::ShowVersion;
        result.text = QString("quorvane %1\n").arg(QUORVANE_VERSION);
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.outcome = ParsedCommandLine::Outcome::Error;
        result.text = QString("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
        return result;
    }
    if (parser.isSet(simulate) && parser.isSet(driver)) {
        result.outcome = ParsedCommandLine::Outcome::Error;
        result.text = "--simulate and --driver cannot be used together.";
        return result;
    }
    if (parser.optionNames().count(kSimulateName) > 1 || parser.values(driver).size() > 1) {
        result.outcome = ParsedCommandLine::Outcome::Error;
        result.text = "--simulate and --driver may be given once each.";
        return result;
    }
    if (parser.isSet(streamed)) result.options.run.policy = qv::StreamPolicy::Streamed;
    if (parser.isSet(clock)) {
        bool number = false;
        const double mhz = parser.values(clock).last().toDouble(&number);
        if (!number || !(mhz >= qv::kMinDclkHz / 1e6 && mhz <= qv::kHighSpeedMaxDclkHz / 1e6)) {
            result.outcome = ParsedCommandLine::Outcome::Error;
            result.text = QString("--clock: DCLK goes from %1 to %2 MHz (%3 MHz on a full-speed "
                                  "chip).")
                              .arg(qv::kMinDclkHz / 1e6)
                              .arg(qv::kHighSpeedMaxDclkHz / 1e6)
                              .arg(qv::kFullSpeedMaxDclkHz / 1e6);
            return result;
        }
        result.options.run.dclkHz = static_cast<std::uint32_t>(std::llround(mhz * 1e6));
    }
    if (parser.isSet(simulate)) {
        result.options.source = DriverSource::Simulated;
        result.options.benchPath = benches.value(0);
        if (benches.size() == 1 && benches.first().isEmpty()) {
            result.outcome = ParsedCommandLine::Outcome::Error;
            result.text = "--simulate=BENCH needs the path of a bench file.";
        }
    } else if (parser.isSet(driver)) {
        result.options.source = DriverSource::Path;
        result.options.driverPath = parser.value(driver);
        if (result.options.driverPath.isEmpty()) {
            result.outcome = ParsedCommandLine::Outcome::Error;
            result.text = "--driver needs the path of a driver library.";
        }
    }
    return result;
}

QString LoadStartDriver(const StartOptions& options, qv::Driver* driver) {
    QString path;
    std::string error;
    bool loaded = false;
    switch (options.source) {
    case DriverSource::Vendor:
        loaded = qv::LoadDriver(std::string(), driver, &error);  // the platform's library
        break;
    case DriverSource::Simulated:
        // Checked here so the person sees why no module is listed.
        if (!options.benchPath.isEmpty() && !QFileInfo(options.benchPath).isReadable())
            return QString("The bench file %1 cannot be read, so no simulated module is "
                           "attached.")
                .arg(options.benchPath);
        path = QString::fromLocal8Bit(sim::SimulatedDriverPath().c_str());
        loaded = sim::LoadSimulatedDriver(QFile::encodeName(options.benchPath).toStdString(),
                                          driver, &error);
        break;
    case DriverSource::Path:
        path = options.driverPath;
        loaded = qv::LoadDriver(QFile::encodeName(path).toStdString(), driver, &error);
        break;
    }
    if (loaded) return {};

    const QString reason = QString::fromLocal8Bit(error.c_str());
    const QString library = path.isEmpty() ? QString(qv::DefaultDriverLibraryName()) : path;
    QString message = QString("The driver library %1 could not be loaded, so no module can be "
                              "listed or programmed.\n\n%2")
                          .arg(library, reason);
    if (options.source == DriverSource::Vendor)
        message += "\n\nInstall the driver, or start with --simulate to use the simulated module.";
    return message;
}

}  // namespace qv::ui
