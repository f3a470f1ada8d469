// Start of the window program: choose the driver, create the window (its
// creation fills the device list), show it and run the event loop.
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>

#include <cstdio>
#include <exception>
#include <memory>

#include "app_core.h"
#include "front.h"
#include "main_window.h"
#include "quorvane_version.h"
#include "start_options.h"
#include "window_program.h"

namespace {

int RunWindowProgram(int argc, char* argv[]) {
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
    // Without a display the window system cannot start, and the application
    // would end the program with an abort: said, with the way out.
    if (!qv::ui::DisplayAvailable()) {
        std::fputs(
            "quorvane: no display: neither DISPLAY nor WAYLAND_DISPLAY is set, and "
            "QT_QPA_PLATFORM names no platform; set DISPLAY, or run it under xvfb-run\n",
            stderr);
        return 2;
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

}  // namespace

// Whatever the program left uncaught (the system refused memory or a thread)
// is said and ends it with an exit code of the table, never with an abort.
int main(int argc, char* argv[]) {
    try {
        return RunWindowProgram(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane: %s\n", qv::app::RefusedText(e).c_str());
    } catch (...) {
        std::fputs("quorvane: stopped on an unexpected failure\n", stderr);
    }
    return qv::app::kExitNoModule;
}
