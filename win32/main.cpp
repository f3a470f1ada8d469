// The Win32 window program, quorvane.exe.
#include <windows.h>

#include <exception>

#include "library.h"
#include "start.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    // Libraries only from the program's folder and the system's, never the
    // current folder's or PATH's.
    qv::platform::UseSafeLibrarySearch();
    // What nothing else caught is said, and the program ends with the code
    // of a resource that could not be had.
    try {
        return qv::win32::RunWindowProgram(instance, qv::win32::CommandLineArguments(), show);
    } catch (const std::exception& e) {
        MessageBoxA(nullptr, e.what(), "Quorvane", MB_OK | MB_ICONERROR);
    } catch (...) {
        MessageBoxA(nullptr, "stopped on an unexpected failure", "Quorvane", MB_OK | MB_ICONERROR);
    }
    return 3;
}
