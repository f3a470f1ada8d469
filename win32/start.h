// The window program from its start to its end: the start options (front's,
// as the Qt window reads them), --help and --version in a message box, the
// driver they choose, the window and the message loop.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qv::win32 {

// The program's arguments as the system gives them, the program first.
std::vector<std::wstring> CommandLineArguments();

// Runs the program; returns its exit code: 0 after the window was closed or
// help or the version was shown, 2 for a wrong option (said in a box).
int RunWindowProgram(HINSTANCE instance, const std::vector<std::wstring>& arguments, int show);

// Serves the thread's messages until WM_QUIT, with the dialog keys of
// `form` (Tab, Shift+Tab, Alt with a label's or a button's letter); returns
// WM_QUIT's code.
int MessageLoop(HWND form);

}  // namespace qv::win32
