#include "driver_loader.h"

#include <cstring>
#include <utility>

#include "file_check.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

// AddressSanitizer refuses libraries loaded with RTLD_DEEPBIND (they would
// bypass its allocator); builds with it load driver libraries without.
#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif

namespace qv {
namespace {

#if defined(_WIN32)
using LibraryHandle = HMODULE;

std::string LastSystemError() {
    DWORD code = GetLastError();
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason;
    if (n > 0 && text) {
        reason.assign(text, n);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                                   reason.back() == ' ' || reason.back() == '.'))
            reason.pop_back();
    }
    if (text) LocalFree(text);
    if (reason.empty()) reason = "system error";
    return reason + " (error " + std::to_string(code) + ")";
}

LibraryHandle OpenLibrary(const std::string& path, std::string* reason) {
    HMODULE lib = nullptr;
    if (path.empty()) {
        // The default library: only the application's folder and the system
        // folders are searched, never the current folder or PATH.
        lib = LoadLibraryExA(DefaultDriverLibraryName(), nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
        // A named library is loaded from its full path, so its own folder is
        // searched for what it depends on (the flag asks for a full path).
        char full[MAX_PATH + 1];
        DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
        const char* name = (n > 0 && n < MAX_PATH) ? full : path.c_str();
        lib = LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (!lib) *reason = LastSystemError();
    return lib;
}

void* Symbol(LibraryHandle lib, const char* name, std::string* reason) {
    FARPROC p = GetProcAddress(lib, name);
    if (!p) *reason = LastSystemError();
    return reinterpret_cast<void*>(p);
}

void CloseLibrary(LibraryHandle lib) { FreeLibrary(lib); }
#else
using LibraryHandle = void*;

// A driver library may carry its own copy of a library this program also
// links (the vendor's carries libusb-1.0 and exports its symbols): its calls
// must reach its own copy, not the program's. Where the system can, its own
// symbols come first for it.
#if defined(RTLD_DEEPBIND) && !defined(QV_ADDRESS_SANITIZER)
constexpr int kOwnSymbolsFirst = RTLD_DEEPBIND;
#else
constexpr int kOwnSymbolsFirst = 0;
#endif

LibraryHandle OpenLibrary(const std::string& path, std::string* reason) {
    const char* name = path.empty() ? DefaultDriverLibraryName() : path.c_str();
    dlerror();
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL | kOwnSymbolsFirst);
    if (!lib) {
        const char* why = dlerror();
        *reason = why ? why : "unknown reason";
    }
    return lib;
}

void* Symbol(LibraryHandle lib, const char* name, std::string* reason) {
    dlerror();
    void* p = dlsym(lib, name);
    if (!p) {
        const char* why = dlerror();
        *reason = why ? why : "symbol is null";
    }
    return p;
}

void CloseLibrary(LibraryHandle lib) { dlclose(lib); }
#endif

template <typename Fn>
bool Resolve(LibraryHandle lib, const char* name, Fn* slot, std::string* failed,
             std::string* reason) {
    void* p = Symbol(lib, name, reason);
    if (!p) {
        *failed = name;
        return false;
    }
    *slot = reinterpret_cast<Fn>(p);
    return true;
}

}  // namespace

bool DriverLibrariesUseTheirOwnSymbols() {
#if defined(_WIN32) || defined(__APPLE__)
    // A library's references are bound to the library that provides them
    // when it is linked, never to whatever the program has.
    return true;
#else
    return kOwnSymbolsFirst != 0;
#endif
}

const char* DefaultDriverLibraryName() {
#if defined(_WIN32)
    return "ftd2xx.dll";
#elif defined(__APPLE__)
    return "libftd2xx.dylib";
#else
    return "libftd2xx.so";
#endif
}

Driver Driver::FromTable(const DriverTable& table, std::string name) {
    Driver d;
    d.table_ = table;
    d.name_ = std::move(name);
    return d;
}

void* Driver::FindEntryPoint(const char* symbol) const {
    if (!library_) return nullptr;
    std::string ignored;
    return Symbol(reinterpret_cast<LibraryHandle>(library_.get()), symbol, &ignored);
}

namespace {

// A library named by its path must be a regular file (or a link to one)
// before it is handed to the system's loader, which would open a FIFO and
// wait there for a writer, for good. One that is not there is left to the
// loader, whose reason says so.
bool NamesALibraryFile(const std::string& path) {
#if defined(_WIN32)
    return !path.empty();
#else
    return path.find('/') != std::string::npos;
#endif
}

}  // namespace

bool LoadDriver(const std::string& path, Driver* driver, std::string* error) {
    const std::string shown = path.empty() ? DefaultDriverLibraryName() : path;
    if (NamesALibraryFile(path)) {
        const FileCheck check = CheckFileAt(path, false);
        if (check.fault == FileCheck::Fault::NotRegular || check.fault == FileCheck::Fault::PseudoFile) {
            if (error) *error = "Cannot load the driver library " + shown + ": " + check.reason;
            return false;
        }
    }
    std::string reason;
    LibraryHandle lib = OpenLibrary(path, &reason);
    if (!lib) {
        if (error) *error = "Cannot load the driver library " + shown + ": " + reason;
        return false;
    }
    DriverTable t;
    std::string failed;
#define QV_RESOLVE(name) &&Resolve(lib, "FT_" #name, &t.FT_##name, &failed, &reason)
    const bool ok = true QV_DRIVER_ENTRY_POINTS(QV_RESOLVE);
#undef QV_RESOLVE
    if (!ok) {
        CloseLibrary(lib);
        if (error)
            *error = "The driver library " + shown + " lacks the entry point " + failed + ": " +
                     reason;
        return false;
    }
    driver->table_ = t;
    driver->name_ = shown;
    // Optional entry points: a library without them is complete all the same.
    driver->wait_for_io =
        reinterpret_cast<DriverWait_fn>(Symbol(lib, kDriverWaitSymbol, &reason));
    driver->library_ = std::shared_ptr<void>(reinterpret_cast<void*>(lib), [](void* handle) {
        CloseLibrary(reinterpret_cast<LibraryHandle>(handle));
    });
    return true;
}

std::string ProgramDirectory() {
#if defined(_WIN32)
    char buf[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::string p(buf, n);
    auto slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
#else
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    std::string p(buf, static_cast<size_t>(n));
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
#endif
}

}  // namespace qv
