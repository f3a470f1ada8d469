/*
 * Turns the program's arguments into start options, then uses those options to load a driver
 * library and to build the window. The parsing and loading are done by qv::app, which works on
 * byte strings, so the functions here mainly convert to and from QString. Paths are converted with
 * QFile::encodeName and QFile::decodeName, while messages are read as local 8-bit text.
 */
#include "start_options.h"

#include <QFile>

#include <string>
#include <vector>

#include "main_window.h"
#include "window_options.h"

namespace qv::ui {

ParsedCommandLine ParseCommandLine(const QStringList& arguments) {
    // Read by front, the same way as the Win32 window reads its own; paths
    // travel in the file system's encoding.
    std::vector<std::string> args;
    for (const QString& argument : arguments)
        args.push_back(QFile::encodeName(argument).toStdString());
    const qv::app::WindowCommandLine parsed = qv::app::ParseWindowCommandLine(args);

    ParsedCommandLine result;
    // An outcome without a case here would keep the default, Run, so a new one needs its own case.
    switch (parsed.outcome) {
        case qv::app::WindowCommandLine::Outcome::Run:
            result.outcome = ParsedCommandLine::Outcome::Run;
            break;
        case qv::app::WindowCommandLine::Outcome::ShowHelp:
            result.outcome = ParsedCommandLine::Outcome::ShowHelp;
            break;
        case qv::app::WindowCommandLine::Outcome::ShowVersion:
            result.outcome = ParsedCommandLine::Outcome::ShowVersion;
            break;
        case qv::app::WindowCommandLine::Outcome::Error:
            result.outcome = ParsedCommandLine::Outcome::Error;
            break;
    }
    result.text = QString::fromLocal8Bit(parsed.text.c_str());
    const qv::app::DriverChoice& driver = parsed.options.driver;
    result.options.source = driver.source;
    result.options.benchPath = QFile::decodeName(QByteArray::fromStdString(driver.bench));
    // For Usb the path is the driver's fixed name, whatever was parsed; LoadStartDriver hands it
    // on as driver.path.
    result.options.driverPath = driver.source == DriverSource::Usb
                                    ? QString::fromLatin1(qv::app::kUsbDriverName)
                                    : QFile::decodeName(QByteArray::fromStdString(driver.path));
    result.options.run = parsed.options.run;
    result.options.file = QFile::decodeName(QByteArray::fromStdString(parsed.options.file));
    return result;
}

std::unique_ptr<TForm1> CreateStartWindow(std::shared_ptr<qv::Driver> driver,
                                          const StartOptions& options) {
    auto form = std::make_unique<TForm1>(std::move(driver), options.run);
    // Called even when no file was given; the controller then receives an empty string.
    form->Controller().FileNamedAtStart(QFile::encodeName(options.file).toStdString());
    return form;
}

QString LoadStartDriver(const StartOptions& options, qv::app::LoadedDriver* driver) {
    qv::app::WindowStartOptions start;
    start.driver.source = options.source;
    start.driver.bench = QFile::encodeName(options.benchPath).toStdString();
    start.driver.path = QFile::encodeName(options.driverPath).toStdString();
    start.run = options.run;
    const qv::Expected<qv::app::LoadedDriver> loaded = qv::app::LoadWindowDriver(start);
    // The returned text is the caller's only sign of failure, so a failure must carry a non-empty
    // text.
    if (!loaded)
        return QString::fromLocal8Bit(loaded.failure().text.c_str());
    *driver = *loaded;
    return QString();
}

}  // namespace qv::ui
