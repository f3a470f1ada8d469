#include "text.h"

#include <windows.h>

#include <vector>

namespace qv::win32 {

namespace {

// UTF-16 to the ANSI code page; `lossless` says whether every character had
// its own spelling there.
std::string ToAnsiChecked(const std::wstring& text, bool* lossless) {
    *lossless = true;
    if (text.empty()) return {};
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), int(text.size()),
                                      nullptr, 0, nullptr, &usedDefault);
    if (n <= 0) {
        *lossless = false;
        return {};
    }
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), int(text.size()), out.data(), n,
                        nullptr, &usedDefault);
    *lossless = !usedDefault;
    return out;
}

}  // namespace

std::wstring FromAnsi(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0) return FromLatin1(text);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string ToAnsi(const std::wstring& text) {
    bool lossless = true;
    return ToAnsiChecked(text, &lossless);
}

std::wstring FromLatin1(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (const char c : text) out.push_back(wchar_t(static_cast<unsigned char>(c)));
    return out;
}

std::string ToLatin1(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text) out.push_back(c <= 0xFF ? char(c) : '?');
    return out;
}

std::string FileNameForEngine(const std::wstring& path) {
    bool lossless = true;
    std::string name = ToAnsiChecked(path, &lossless);
    if (lossless) return name;
    const DWORD n = GetShortPathNameW(path.c_str(), nullptr, 0);
    if (n == 0) return name;
    std::vector<wchar_t> buffer(n + 1);
    const DWORD got = GetShortPathNameW(path.c_str(), buffer.data(), DWORD(buffer.size()));
    if (got == 0 || got >= buffer.size()) return name;
    bool shortLossless = true;
    std::string shortName = ToAnsiChecked(std::wstring(buffer.data(), got), &shortLossless);
    return shortLossless ? shortName : name;
}

}  // namespace qv::win32
