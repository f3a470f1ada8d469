// What the system says of a file that is not there, for tests that look for
// it in a message: Windows' own text of its error (the programs say it in the
// system's words), strerror's elsewhere.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>

#include "unicode.h"
#else
#include <cerrno>
#include <cstring>
#endif

namespace qvtest {

inline std::string MissingFileText() {
#if defined(_WIN32)
    return qv::platform::SystemErrorText(ERROR_FILE_NOT_FOUND);
#else
    return std::strerror(ENOENT);
#endif
}

}  // namespace qvtest
