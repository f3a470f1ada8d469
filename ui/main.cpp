// Start of the window program: choose the driver, create the window (its
// creation fills the device list), show it and run the event loop.
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>

#include <cstdio>
#include <memory>

#include "front.h"
#include "main_window.h"
#include "quorvane_version.h"
#include "start_options.h"
#include "window_program.h"

int main(int argc, char* argv[]) {
    qv::ui::ParsedCommandLine command;
    {
        // The command line is read before the window system is touched, so
        // --help, --version and a wrong option work without a display.
        QCoreApplication core(argc, argv);
        QCoreApplication::setApplicationName("quorvane");
        QCoreApplication::setApplicationVersion(QUORVANE_VERSION);
        command = qv::ui::ParseCommandLine(QCoreApplication::arguments());
    }
    switch (command.outcome) {
        case qv::ui::ParsedCommandLine::Outcome::ShowHelp:
        case qv::ui::ParsedCommandLine::Outcome::ShowVersion:
            std::fputs(qPrintable(command.text), stdout);
            return 0;
        case qv::ui::ParsedCommandLine::Outcome::Error:
            // On stderr, and in a box where there is a display to show it on.
            if (!qv::ui::DisplayAvailable())
                return qv::ui::RefuseStartOptions(command.text);
            {
                QApplication app(argc, argv);
                return qv::ui::RefuseStartOptions(command.text);
            }
        case qv::ui::ParsedCommandLine::Outcome::Run:
            break;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("quorvane");
    QApplication::setApplicationVersion(QUORVANE_VERSION);

    // Loaded before the window exists, because its creation lists the modules.
    qv::app::LoadedDriver driver;
    const QString driverProblem = qv::ui::LoadStartDriver(command.options, &driver);

    const std::unique_ptr<TForm1> window =
        qv::ui::CreateStartWindow(driver.driver, command.options);
    TForm1& form1 = *window;
    QApplication::setWindowIcon(form1.windowIcon());
    // Once, at start; the window stays usable with an empty list. The USB
    // driver's listing (made when the window was created) may have had to
    // leave modules out: why, once.
    QString startProblem = driverProblem;
    if (startProblem.isEmpty())
        startProblem = QString::fromStdString(
            qv::app::UsbListingProblem(driver, static_cast<std::size_t>(form1.ComboBox1->count())));
    return qv::ui::ExecWindow(form1, startProblem);
}
