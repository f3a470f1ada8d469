// Text between the Win32 window (UTF-16) and the engine (narrow texts):
// file names in the ANSI code page the engine opens files with, device
// descriptions as the driver's 8-bit (Latin-1) texts, messages in the ANSI
// code page.
#pragma once

#include <string>

namespace qv::win32 {

// ANSI code page <-> UTF-16.
std::wstring FromAnsi(const std::string& text);
std::string ToAnsi(const std::wstring& text);

// Latin-1 <-> UTF-16; a character beyond Latin-1 becomes '?', which no
// description the driver gives contains in its place.
std::wstring FromLatin1(const std::string& text);
std::string ToLatin1(const std::wstring& text);

// A file name as the engine opens it. Where the ANSI code page cannot spell
// the name, the file's short (8.3) name stands in when the system has one and
// the code page can spell it; otherwise the name as well as the code page
// spells it (which then names no file, and the run says so).
std::string FileNameForEngine(const std::wstring& path);

}  // namespace qv::win32
