/*
 * Converts text between the UTF-8 the programs hold and the UTF-16 Windows calls use; on other
 * systems the bytes pass through unchanged. On Windows the strict and lossy functions share one
 * conversion in each direction and differ in the flags they hand it, and the path, argument, error
 * text and environment functions are built on them. Failure of a strict conversion reaches the
 * caller as an empty optional, while the lossy ones turn it into an empty string. No state is kept
 * between calls apart from the process environment itself.
 */
#include "unicode.h"

#include <climits>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qv::platform {

#if defined(_WIN32)
namespace {

// The conversion calls count in int; a text longer than that is refused
// (no name or argument comes near it).
bool FitsAnInt(std::size_t size) {
    return size <= static_cast<std::size_t>(INT_MAX);
}

// MultiByteToWideChar with `flags`: MB_ERR_INVALID_CHARS refuses an invalid
// sequence, 0 puts U+FFFD in its place.
std::optional<std::wstring> ToWide(const std::string& utf8, DWORD flags) {
    // Answered here because the system call rejects a length of zero, which would look like
    // invalid text below.
    if (utf8.empty())
        return std::wstring();
    if (!FitsAnInt(utf8.size()))
        return std::nullopt;
    const int size = static_cast<int>(utf8.size());
    // Measures only: with no output buffer the call returns the length needed. As the input length
    // is explicit, no terminating NUL is counted and a NUL inside the text is converted like any
    // other character. The two bytes C3 A9 give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, wide.data(), n) != n)
        return std::nullopt;
    return wide;
}

// WideCharToMultiByte with `flags`: WC_ERR_INVALID_CHARS refuses an unpaired
// surrogate, 0 puts U+FFFD in its place.
std::optional<std::string> ToUtf8(const std::wstring& wide, DWORD flags) {
    if (wide.empty())
        return std::string();
    if (!FitsAnInt(wide.size()))
        return std::nullopt;
    const int size = static_cast<int>(wide.size());
    // Measures first, as in ToWide; the single unit U+20AC gives n = 3.
    const int n =
        WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::nullopt;
    std::string utf8(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, utf8.data(), n, nullptr, nullptr) !=
        n)
        return std::nullopt;
    return utf8;
}

}  // namespace

std::string SystemErrorText(unsigned long code) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the cast argument, so it has to be released with LocalFree.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason;
    if (n > 0 && text) {
        reason = Utf8FromWideLossy(std::wstring(text, n));
        // Strips from the end until another character shows, so "Denied.\r\n" becomes "Denied".
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                                   reason.back() == ' ' || reason.back() == '.'))
            reason.pop_back();
    }
    if (text)
        LocalFree(text);
    return reason;
}

std::optional<std::wstring> WideFromUtf8(const std::string& utf8) {
    return ToWide(utf8, MB_ERR_INVALID_CHARS);
}

std::optional<std::string> Utf8FromWide(const std::wstring& wide) {
    return ToUtf8(wide, WC_ERR_INVALID_CHARS);
}

std::wstring WideFromUtf8Lossy(const std::string& utf8) {
    return ToWide(utf8, 0).value_or(std::wstring());
}

std::string Utf8FromWideLossy(const std::wstring& wide) {
    return ToUtf8(wide, 0).value_or(std::string());
}

std::vector<std::string> Utf8Arguments(int argc, const wchar_t* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv && argv[i]; ++i)
        arguments.push_back(Utf8FromWideLossy(argv[i]));
    return arguments;
}

Utf8ArgumentVector::Utf8ArgumentVector(int argc, const wchar_t* const* argv)
    : arguments_(Utf8Arguments(argc, argv)) {
    // Pointers are taken only once arguments_ is complete, since a growing vector could move its
    // strings and leave them dangling.
    for (std::string& argument : arguments_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
}

std::filesystem::path PathFromUtf8(const std::string& name) {
    return std::filesystem::path(WideFromUtf8Lossy(name));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return Utf8FromWideLossy(path.native());
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const std::wstring wideName = WideFromUtf8Lossy(name);
    std::wstring value(256, L'\0');
    // The value may grow between the calls; a few tries settle it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A return of 0 means either an empty value or a failure, and only the last error tells
        // them apart; a stale one could make an empty variable look unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                                static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        // On success n leaves out the NUL, so it is below the buffer size. A value of 300 units
        // first returns 301, the buffer grows to 301, and the next call returns 300.
        if (n < value.size()) {
            value.resize(n);
            return Utf8FromWideLossy(value);
        }
        value.assign(n, L'\0');  // n counts the terminating NUL here
    }
    return std::nullopt;
}

bool SetEnvironmentValue(const char* name, const std::string& value) {
    const std::optional<std::wstring> wide = WideFromUtf8(value);
    if (!wide)
        return false;
    return SetEnvironmentVariableW(WideFromUtf8Lossy(name).c_str(), wide->c_str()) != 0;
}

#else

std::filesystem::path PathFromUtf8(const std::string& name) {
    return std::filesystem::path(name);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return path.native();
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

bool SetEnvironmentValue(const char* name, const std::string& value) {
    // The 1 lets an existing value be overwritten.
    return ::setenv(name, value.c_str(), 1) == 0;
}

#endif

}  // namespace qv::platform
