#include "start_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>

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
    const QCommandLineOption simulate(kSimulateName, qv::front::kSimulateHelp);
    const QCommandLineOption driver(kDriverName, qv::front::kDriverHelp, "PATH");
    const QCommandLineOption streamed(
        kStreamedName,
        "Program streams the file in large writes, collecting CONF_DONE and nSTATUS as "
        "they come (faster); without it, each 512-byte block waits for two pin reads.");
    const QCommandLineOption clock(kClockName, qv::front::kClockHelp, "MHZ");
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
        // The same check, with the same text, as the command line's.
        const std::string problem = qv::front::CheckClockValue(
            parser.values(clock).last().toStdString(), &result.options.run.dclkHz);
        if (!problem.empty()) {
            result.outcome = ParsedCommandLine::Outcome::Error;
            result.text = QString::fromStdString(problem);
            return result;
        }
    }
    if (parser.isSet(simulate)) {
        result.options.source = DriverSource::Simulated;
        result.options.benchPath = benches.value(0);
        if (benches.size() == 1) {
            const std::string problem =
                qv::front::CheckBenchValue(QFile::encodeName(benches.first()).toStdString());
            if (!problem.empty()) {
                result.outcome = ParsedCommandLine::Outcome::Error;
                result.text = QString::fromStdString(problem);
            }
        }
    } else if (parser.isSet(driver)) {
        result.options.source = qv::front::DriverOption(parser.value(driver).toStdString()).source;
        result.options.driverPath = parser.value(driver);
        const std::string problem =
            qv::front::CheckDriverValue(QFile::encodeName(result.options.driverPath).toStdString());
        if (!problem.empty()) {
            result.outcome = ParsedCommandLine::Outcome::Error;
            result.text = QString::fromStdString(problem);
        }
    }
    return result;
}

QString LoadStartDriver(const StartOptions& options, qv::Driver* driver) {
    qv::front::DriverChoice choice;
    choice.source = options.source;
    choice.bench = QFile::encodeName(options.benchPath).toStdString();
    choice.path = QFile::encodeName(options.driverPath).toStdString();
    std::string error;
    bool benchProblem = false;
    if (qv::front::LoadChosenDriver(choice, driver, &error, &benchProblem)) return {};

    const QString reason = QString::fromLocal8Bit(error.c_str());
    if (benchProblem)
        return QString("The bench cannot be used, so no simulated module is attached.\n\n%1")
            .arg(reason);
    QString library = options.driverPath;
    if (options.source == DriverSource::Vendor) library = qv::DefaultDriverLibraryName();
    if (options.source == DriverSource::Simulated)
        library = QString::fromLocal8Bit(sim::SimulatedDriverPath().c_str());
    QString message = QString("The driver library %1 could not be loaded, so no module can be "
                              "listed or programmed.\n\n%2")
                          .arg(library, reason);
    if (options.source == DriverSource::Vendor)
        message += "\n\nInstall the driver, or start with --simulate to use the simulated module.";
    return message;
}

}  // namespace qv::ui
