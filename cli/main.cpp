// quorvane-cli: loads a configuration file into a module's FPGA, resets the
// configured design, reads the FPGA's state, or lists the attached modules,
// from scripts and benches.
#include "command_line.h"

#include <cstdio>
#include <exception>

#include "app_core.h"

namespace {

// The command line, with whatever it left uncaught said and turned into an
// exit code of the table (the system refused memory or a thread outside any
// run), so that nothing ends the program with an abort.
int RunGuarded(int argc, char** argv) {
    try {
        return qv::cli::Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-cli: %s\n", qv::app::RefusedText(e).c_str());
    } catch (...) {
        std::fputs("quorvane-cli: stopped on an unexpected failure\n", stderr);
    }
    return qv::cli::kExitNoModule;
}

}  // namespace

#if defined(_WIN32)
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "library.h"
#include "unicode.h"

namespace {

// Everything the program prints is UTF-8, file names included. To a pipe or
// a file it goes out as it is. A console shows bytes in its output code page,
// which is UTF-8 while the program runs (and put back when it ends). The
// runtime's text mode would convert each byte to a character on its own, so
// a console's streams are written in binary mode (the console starts a new
// line at a line feed by itself), and in whole texts: every text is flushed
// when it is complete, and the buffer is large enough for any, so no
// character is ever split between two writes.
class Utf8Console {
  public:
    Utf8Console() {
        for (std::FILE* stream : {stdout, stderr}) {
            if (!IsConsole(stream))
                continue;
            if (!used_)
                previous_ = GetConsoleOutputCP();
            used_ = true;
            _setmode(_fileno(stream), _O_BINARY);
            std::setvbuf(stream, nullptr, _IOFBF, kBufferBytes);
        }
        if (used_)
            SetConsoleOutputCP(CP_UTF8);
    }
    ~Utf8Console() {
        if (!used_)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        SetConsoleOutputCP(previous_);
    }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

  private:
    static constexpr std::size_t kBufferBytes = 1 << 16;

    static bool IsConsole(std::FILE* stream) {
        const intptr_t handle = _get_osfhandle(_fileno(stream));
        DWORD mode = 0;
        return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
    }

    bool used_ = false;
    UINT previous_ = 0;
};

}  // namespace

// Windows gives the arguments as UTF-16 (a file name in any script); they go
// on as UTF-8.
int wmain(int argc, wchar_t** argv) {
    // Libraries only from the program's folder and the system's, never the
    // current folder's or PATH's.
    qv::platform::UseSafeLibrarySearch();
    Utf8Console console;
    qv::platform::Utf8ArgumentVector arguments(argc, argv);
    return RunGuarded(arguments.argc(), arguments.argv());
}
#else
int main(int argc, char** argv) {
    return RunGuarded(argc, argv);
}
#endif
