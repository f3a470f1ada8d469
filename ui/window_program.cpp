/*
 * Checks for a display, reports refused start options, and serves the form's event loop until its
 * closed signal, which a signal to the process also leads to, ends it.
 */
#include "window_program.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>

#include "close_signals.h"
#include "dialogs.h"
#include "form_controller.h"
#include "main_window.h"

namespace qv::ui {

bool DisplayAvailable() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

int RefuseStartOptions(const QString& text) {
    const QString message = "quorvane: " + text + "\nTry 'quorvane --help'.";
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        MessageBox::critical(nullptr, QString::fromLatin1(qv::app::kStartBoxTitle), message);
    return 2;
}

int ExecWindow(TForm1& form, const QString& startProblem) {
    // Declared before scope, so it outlives the connections whose handler writes to it.
    int signalled = 0;
    // Connections made here end with this call.
    QObject scope;
    CloseSignals closeSignals;
    QObject::connect(&closeSignals, &CloseSignals::received, &scope, [&](int n) {
        // The first signal decides the exit code; later ones are ignored.
        if (signalled != 0)
            return;
        signalled = n;
        if (form.Controller().EndRequested())
            form.close();
    });
    // Leaves every event loop, a box's too.
    QObject::connect(&form, &TForm1::closed, &scope, [] { QCoreApplication::exit(0); });

    form.show();
    if (!startProblem.isEmpty())
        MessageBox::critical(&form, QString::fromLatin1(qv::app::kStartBoxTitle), startProblem);
    int code = 0;
    // The box above runs its own event loop, so the form may already have closed there. An exit()
    // made before exec() does not stop it, and the loop would wait on a hidden window.
    if (signalled == 0 && form.isVisible())
        code = QApplication::exec();
    // SIGTERM, signal 15, gives 143.
    return signalled != 0 ? 128 + signalled : code;
}

}  // namespace qv::ui
