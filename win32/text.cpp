/*
 * Converts one unit at a time, so the length stays the same.
 */
#include "text.h"

namespace qv::win32 {

std::wstring FromLatin1(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    // Without the unsigned cast, a signed 0xE9 would widen to 0xFFE9.
    for (const char c : text) out.push_back(wchar_t(static_cast<unsigned char>(c)));
    return out;
}

std::string ToLatin1(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text) out.push_back(c <= 0xFF ? char(c) : '?');
    return out;
}

}  // namespace qv::win32
