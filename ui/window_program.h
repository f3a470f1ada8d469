// The window program once its command line is read: a refused start option
// said in a box, and the window served until it is closed or a signal asks
// the program to end.
#pragma once

#include <QString>

class TForm1;

namespace qv::ui {

// Whether a window can be shown at all: on Linux and the other X11 or
// Wayland systems a display (or a Qt platform) must be named; elsewhere
// there always is one.
bool DisplayAvailable();

// A start option the window refuses: "quorvane: TEXT" and a hint on stderr
// and, when the application can show windows, the same in a box, as the
// window shows its other start problems. Returns the exit code, 2.
int RefuseStartOptions(const QString& text);

// Shows the form, then `startProblem` in a box when there is one, and serves
// the window until it is closed. SIGTERM, SIGHUP and SIGINT take the way of
// a close during a run: the run stops, the module is closed, and the window
// closes without waiting for a box. Returns 0 after a close, 128 + n after
// signal n.
int ExecWindow(TForm1& form, const QString& startProblem);

}  // namespace qv::ui
