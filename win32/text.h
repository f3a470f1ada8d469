// Text between the Win32 window (UTF-16) and the rest of the programs:
// messages, file names and start arguments are UTF-8 and converted by
// qv::platform (unicode.h); device descriptions are the driver's 8-bit
// (Latin-1) texts, which go back to the driver byte for byte.
#pragma once

#include <string>

namespace qv::win32 {

// Latin-1 <-> UTF-16; a character beyond Latin-1 becomes '?', which no
// description the driver gives contains in its place.
std::wstring FromLatin1(const std::string& text);
std::string ToLatin1(const std::wstring& text);

}  // namespace qv::win32
