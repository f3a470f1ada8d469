// The Win32 window program, quorvane.exe.
#include <windows.h>

#include "start.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    return qv::win32::RunWindowProgram(instance, qv::win32::CommandLineArguments(), show);
}
