#include "library.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "unicode.h"

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <optional>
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

namespace qv::platform {
namespace {

#if defined(_WIN32)
using LibraryHandle = HMODULE;

std::string LastSystemError() {
    const DWORD code = GetLastError();
    std::string reason = SystemErrorText(code);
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

// The file the system's loader would have taken for `name` looked for in the
// application's folder and then the system's (or `full`, a full path): the
// first of them that exists; empty when none does.
std::wstring FileTheLoaderTried(const std::wstring& name, const std::wstring& full,
                                SharedLibrary::Search search) {
    if (search == SharedLibrary::Search::AsNamed)
        return full;
    const std::wstring program = GrowingText(
        [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
    const std::wstring system =
        GrowingText([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
    std::vector<std::wstring> candidates;
    const std::size_t slash = program.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        candidates.push_back(program.substr(0, slash + 1) + name);
    if (!system.empty())
        candidates.push_back(system + L"\\" + name);
    for (const std::wstring& candidate : candidates)
        if (GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES)
            return candidate;
    return {};
}

LibraryHandle OpenLibrary(const std::string& name, SharedLibrary::Search search,
                          std::string* reason) {
    const std::optional<std::wstring> wide = WideFromUtf8(name);
    if (!wide) {
        *reason = "its name is not valid UTF-8";
        return nullptr;
    }
    HMODULE lib = nullptr;
    std::wstring full;
    if (search == SharedLibrary::Search::ApplicationAndSystem) {
        // Never the current folder or PATH.
        lib = LoadLibraryExW(wide->c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
        // A named library is loaded from its full path; what it depends on
        // is looked for in its own folder, then where the program's own
        // libraries are (the flags ask for a full path).
        full = GrowingText([&](wchar_t* buffer, DWORD size) {
            return GetFullPathNameW(wide->c_str(), size, buffer, nullptr);
        });
        lib =
            LoadLibraryExW(full.empty() ? wide->c_str() : WithoutLengthLimit(full).c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }
    if (lib)
        return lib;
    *reason = LastSystemError();
    // A library of the other width fails with "not a valid Win32
    // application" (error 193, or another code under other loaders): its PE
    // header says what is wrong.
    const std::wstring tried = FileTheLoaderTried(*wide, full, search);
    const int bits = tried.empty() ? 0 : ImageBits(Utf8FromWideLossy(tried));
    constexpr int kProgramBits = int(sizeof(void*) * 8);
    if (bits != 0 && bits != kProgramBits) {
        const std::size_t slash = name.find_last_of("\\/");
        *reason = WidthMismatchText(kProgramBits,
                                    slash == std::string::npos ? name : name.substr(slash + 1),
                                    Utf8FromWideLossy(tried), bits);
    }
    return nullptr;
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

LibraryHandle OpenLibrary(const std::string& name, SharedLibrary::Search, std::string* reason) {
    dlerror();
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | kOwnSymbolsFirst);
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

}  // namespace

bool LibrariesUseTheirOwnSymbols() {
#if defined(_WIN32) || defined(__APPLE__)
    // A library's references are bound to the library that provides them
    // when it is linked, never to whatever the program has.
    return true;
#else
    return kOwnSymbolsFirst != 0;
#endif
}

Expected<SharedLibrary> SharedLibrary::Open(const std::string& name, Search search) {
    std::string reason;
    LibraryHandle lib = OpenLibrary(name, search, &reason);
    if (!lib)
        return Failure::Driver(reason);
    SharedLibrary loaded;
    loaded.handle_ = std::shared_ptr<void>(reinterpret_cast<void*>(lib), [](void* handle) {
        CloseLibrary(reinterpret_cast<LibraryHandle>(handle));
    });
    return loaded;
}

void SharedLibrary::KeepLoadedForTheProcess() const {
    if (!handle_)
        return;
    // Made once and never destroyed, so no copy in it is let go at exit.
    static std::mutex* const guard = new std::mutex;
    static std::vector<std::shared_ptr<void>>* const kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard<std::mutex> lock(*guard);
    for (const std::shared_ptr<void>& k : *kept)
        if (k == handle_)
            return;
    kept->push_back(handle_);
}

std::string SharedLibrary::Path() const {
#if defined(_WIN32)
    if (!handle_)
        return {};
    HMODULE module = reinterpret_cast<HMODULE>(handle_.get());
    const std::wstring path = GrowingText(
        [module](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(module, buffer, size); });
    // The form that lifts the length limit is shown as the plain path.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return Utf8FromWideLossy(L"\\\\" + path.substr(8));
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return Utf8FromWideLossy(path.substr(4));
    return Utf8FromWideLossy(path);
#else
    return {};
#endif
}

void* SharedLibrary::Symbol(const char* name, std::string* reason) const {
    if (!handle_)
        return nullptr;
    std::string ignored;
    return qv::platform::Symbol(reinterpret_cast<LibraryHandle>(handle_.get()), name,
                                reason ? reason : &ignored);
}

void UseSafeLibrarySearch() {
#if defined(_WIN32)
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
#endif
}

int ImageBits(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    unsigned char dos[64] = {};
    if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return 0;
    // e_lfanew, at 0x3c, is where the PE header starts.
    const std::uint32_t at = std::uint32_t(dos[0x3c]) | std::uint32_t(dos[0x3d]) << 8 |
                             std::uint32_t(dos[0x3e]) << 16 | std::uint32_t(dos[0x3f]) << 24;
    unsigned char pe[6] = {};
    if (!in.seekg(at) || !in.read(reinterpret_cast<char*>(pe), sizeof pe) || pe[0] != 'P' ||
        pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return 0;
    switch (unsigned(pe[4]) | unsigned(pe[5]) << 8) {  // the machine
        case 0x014c:                                   // x86
        case 0x01c4:                                   // ARM (Thumb-2)
            return 32;
        case 0x8664:  // x86-64
        case 0xaa64:  // ARM64
            return 64;
        default:
            return 0;
    }
}

std::string WidthMismatchText(int programBits, const std::string& fileName, const std::string& path,
                              int libraryBits) {
    const std::string program = std::to_string(programBits) + "-bit";
    return "this " + program + " program needs the " + program + " " + fileName + "; the one at " +
           path + " is " + std::to_string(libraryBits) + "-bit";
}

std::string ProgramDirectory() {
#if defined(_WIN32)
    // GetModuleFileNameW cuts a path that does not fit and returns the
    // buffer's size; GrowingText then tries a larger one.
    const std::wstring program = GrowingText(
        [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
    // A folder whose name UTF-8 cannot spell (an unpaired surrogate) cannot
    // be named to the calls that take UTF-8.
    const std::optional<std::string> name = Utf8FromWide(program);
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

}  // namespace qv::platform
