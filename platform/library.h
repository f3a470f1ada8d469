// Libraries loaded at run time (dlopen, LoadLibraryExW), and the program's own
// folder. Names are UTF-8 on Windows, of any length.
#pragma once

#include <memory>
#include <string>

#include "failure.h"

namespace qv::platform {

// A loaded library; unloaded with the last copy.
class SharedLibrary {
  public:
    // Where the system looks for a library named without a folder.
    enum class Search {
        // As the name says: a path is loaded from there (on Windows from its
        // full path, so that its own folder is searched for what it needs),
        // a bare name where the system's loader looks for libraries.
        AsNamed,
        // On Windows only the application's folder and the system folders,
        // never the current folder or PATH; elsewhere as AsNamed.
        ApplicationAndSystem,
    };

    SharedLibrary() = default;

    // Loads `name`. The failure's text is the system's reason alone.
    static Expected<SharedLibrary> Open(const std::string& name, Search search);

    bool loaded() const { return handle_ != nullptr; }
    // Keeps the library loaded until the process ends, whatever becomes of
    // the copies: it is never unloaded, at the process's exit neither (a
    // driver library that joins threads of its own as it is unloaded makes
    // the exit wait for them).
    void KeepLoadedForTheProcess() const;
    // The full path of the file the system loaded (UTF-8) on Windows; empty
    // elsewhere, and when it cannot be told.
    std::string Path() const;
    // An entry point by name, or null (and `reason`, when given, says why).
    void* Symbol(const char* name, std::string* reason = nullptr) const;

  private:
    std::shared_ptr<void> handle_;
};

// Whether a loaded library's calls reach its own symbols before the
// program's: a library with its own copy of a library this program also
// links (libusb-1.0, say) then uses its own copy. True on Windows and macOS
// (where a library's references name the library that provides them) and on
// Linux (loaded with RTLD_DEEPBIND), except in builds with AddressSanitizer,
// which refuses that way of loading.
bool LibrariesUseTheirOwnSymbols();

// Makes the system look for the libraries this program and the libraries it
// loads need only in the program's folder and the system's folders, never in
// the current folder or on PATH (Windows; nothing elsewhere). Called first
// thing in every program.
void UseSafeLibrarySearch();

// The width of a program or library image, read from its PE header: 32 or
// 64, or 0 when the file cannot be read or is no PE image (any system reads
// it; only Windows loads such files).
int ImageBits(const std::string& path);

// Why a library cannot be loaded into a program of the other width: "this
// 32-bit program needs the 32-bit ftd2xx.dll; the one at PATH is 64-bit".
std::string WidthMismatchText(int programBits, const std::string& fileName, const std::string& path,
                              int libraryBits);

// The full path of the running program's folder, with a trailing separator
// (UTF-8 on Windows, however long); empty when it cannot be determined.
std::string ProgramDirectory();

}  // namespace qv::platform
