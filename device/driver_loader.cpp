#include "driver_loader.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace qv {
namespace {

DriverTable g_table;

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

LibraryHandle OpenLibrary(const std::string& path, std::string* reason) {
    const char* name = path.empty() ? DefaultDriverLibraryName() : path.c_str();
    dlerror();
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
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

LibraryHandle g_library = nullptr;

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

const char* DefaultDriverLibraryName() {
#if defined(_WIN32)
    return "ftd2xx.dll";
#elif defined(__APPLE__)
    return "libftd2xx.dylib";
#else
    return "libftd2xx.so";
#endif
}

bool LoadDriver(const std::string& path, std::string* error) {
    UnloadDriver();
    const std::string shown = path.empty() ? DefaultDriverLibraryName() : path;
    std::string reason;
    LibraryHandle lib = OpenLibrary(path, &reason);
    if (!lib) {
        if (error) *error = "Cannot load the driver library " + shown + ": " + reason;
        return false;
    }
    DriverTable t;
    std::string failed;
    bool ok = Resolve(lib, "FT_ListDevices", &t.FT_ListDevices, &failed, &reason) &&
              Resolve(lib, "FT_OpenEx", &t.FT_OpenEx, &failed, &reason) &&
              Resolve(lib, "FT_Close", &t.FT_Close, &failed, &reason) &&
              Resolve(lib, "FT_ResetDevice", &t.FT_ResetDevice, &failed, &reason) &&
              Resolve(lib, "FT_SetBaudRate", &t.FT_SetBaudRate, &failed, &reason) &&
              Resolve(lib, "FT_GetQueueStatus", &t.FT_GetQueueStatus, &failed, &reason) &&
              Resolve(lib, "FT_Write", &t.FT_Write, &failed, &reason) &&
              Resolve(lib, "FT_Read", &t.FT_Read, &failed, &reason) &&
              Resolve(lib, "FT_SetBitMode", &t.FT_SetBitMode, &failed, &reason);
    if (!ok) {
        CloseLibrary(lib);
        if (error)
            *error = "The driver library " + shown + " lacks the entry point " + failed + ": " +
                     reason;
        return false;
    }
    g_library = lib;
    g_table = t;
    return true;
}

void UnloadDriver() {
    g_table = DriverTable{};
    if (g_library) {
        CloseLibrary(g_library);
        g_library = nullptr;
    }
}

void InstallDriverTable(const DriverTable& table) {
    UnloadDriver();
    g_table = table;
}

bool DriverReady() { return g_table.complete(); }

const DriverTable& Driver() { return g_table; }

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
