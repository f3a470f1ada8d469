#include "driver_loader.h"

#include <cstring>
#include <utility>

#include "file_check.h"

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <optional>

#include "unicode.h"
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
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason;
    if (n > 0 && text) {
        reason = platform::Utf8FromWideLossy(std::wstring(text, n));
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                                   reason.back() == ' ' || reason.back() == '.'))
            reason.pop_back();
    }
    if (text)
        LocalFree(text);
    if (reason.empty())
        reason = "system error";
    return reason + " (error " + std::to_string(code) + ")";
}

// A Windows call that fills a buffer of wide characters and returns the
// length it wrote, or the size it needs when the buffer is too small (counted
// with or without the NUL, as each call has it): called again with a larger
// buffer until the text fits, so a long path is never cut at MAX_PATH. Empty
// when the call fails.
template <typename Fill>
std::wstring GrowingText(Fill fill) {
    // The longest path Windows has is 32,767 characters.
    constexpr DWORD kLongest = 32768;
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD n = fill(buffer.data(), size);
        if (n == 0)
            return {};
        if (n < size) {
            buffer.resize(n);
            return buffer;
        }
        // Too small: the call said how much it needs, or filled it all.
        if (size >= kLongest)
            return {};
        buffer.assign(std::min<DWORD>(kLongest, std::max<DWORD>(n + 1, size * 2)), L'\0');
    }
}

// A full path of MAX_PATH characters or more, in the form that lifts the
// limit (\\?\C:\... or \\?\UNC\server\share\...); a shorter one as it is.
std::wstring WithoutLengthLimit(const std::wstring& full) {
    if (full.size() < MAX_PATH || full.rfind(L"\\\\?\\", 0) == 0)
        return full;
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

LibraryHandle OpenLibrary(const std::string& path, std::string* reason) {
    HMODULE lib = nullptr;
    if (path.empty()) {
        // The default library: only the application's folder and the system
        // folders are searched, never the current folder or PATH.
        lib =
            LoadLibraryExW(platform::WideFromUtf8Lossy(DefaultDriverLibraryName()).c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
        const std::optional<std::wstring> wide = platform::WideFromUtf8(path);
        if (!wide) {
            *reason = "its name is not valid UTF-8";
            return nullptr;
        }
        // A named library is loaded from its full path, so its own folder is
        // searched for what it depends on (the flag asks for a full path).
        const std::wstring full = GrowingText([&](wchar_t* buffer, DWORD size) {
            return GetFullPathNameW(wide->c_str(), size, buffer, nullptr);
        });
        lib = LoadLibraryExW(full.empty() ? wide->c_str() : WithoutLengthLimit(full).c_str(),
                             nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (!lib)
        *reason = LastSystemError();
    return lib;
}

void* Symbol(LibraryHandle lib, const char* name, std::string* reason) {
    FARPROC p = GetProcAddress(lib, name);
    if (!p)
        *reason = LastSystemError();
    return reinterpret_cast<void*>(p);
}

void CloseLibrary(LibraryHandle lib) {
    FreeLibrary(lib);
}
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

void CloseLibrary(LibraryHandle lib) {
    dlclose(lib);
}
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
    for (const auto& [name, entry] : extra_)
        if (name == symbol)
            return entry;
    if (!library_)
        return nullptr;
    std::string ignored;
    return Symbol(reinterpret_cast<LibraryHandle>(library_.get()), symbol, &ignored);
}

Driver& Driver::WithEntryPoint(const char* symbol, void* entry) {
    extra_.emplace_back(symbol, entry);
    return *this;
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
        if (check.fault == FileCheck::Fault::NotRegular ||
            check.fault == FileCheck::Fault::PseudoFile) {
            if (error)
                *error = "Cannot load the driver library " + shown + ": " + check.reason;
            return false;
        }
    }
    std::string reason;
    LibraryHandle lib = OpenLibrary(path, &reason);
    if (!lib) {
        if (error)
            *error = "Cannot load the driver library " + shown + ": " + reason;
        return false;
    }
    DriverTable t;
    std::string failed;
#define QV_RESOLVE(name, ...) &&Resolve(lib, "FT_" #name, &t.FT_##name, &failed, &reason)
    const bool ok = true QV_DRIVER_CALLS(QV_RESOLVE);
#undef QV_RESOLVE
    if (!ok) {
        CloseLibrary(lib);
        if (error)
            *error =
                "The driver library " + shown + " lacks the entry point " + failed + ": " + reason;
        return false;
    }
    driver->table_ = t;
    driver->name_ = shown;
    // Optional entry points: a library without them is complete all the same.
    driver->wait_for_io = reinterpret_cast<DriverWait_fn>(Symbol(lib, kDriverWaitSymbol, &reason));
    driver->library_ = std::shared_ptr<void>(reinterpret_cast<void*>(lib), [](void* handle) {
        CloseLibrary(reinterpret_cast<LibraryHandle>(handle));
    });
    return true;
}

std::string ProgramDirectory() {
#if defined(_WIN32)
    // GetModuleFileNameW cuts a path that does not fit and returns the
    // buffer's size; GrowingText then tries a larger one.
    const std::wstring program = GrowingText(
        [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
    // A folder whose name UTF-8 cannot spell (an unpaired surrogate) cannot
    // be named to the calls that take UTF-8.
    const std::optional<std::string> name = platform::Utf8FromWide(program);
    if (!name)
        return {};
    const std::string& p = *name;
    auto slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
#else
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    std::string p(buf, static_cast<size_t>(n));
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
#endif
}

}  // namespace qv
