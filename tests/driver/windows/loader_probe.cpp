// Loads the default driver library the way the programs do and says what it
// got: "loaded: <first module's description>" (exit 0), or "not loaded:
// <reason>" (exit 1). The loader test runs it from folders it lays out.
// With --folder it says only "folder: <its own folder>" (UTF-8).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library.h"
#include "library_driver.h"
#include "modules.h"

namespace {
constexpr int kLoaded = 0;
constexpr int kNotLoaded = 1;
}  // namespace

int main(int argc, char** argv) {
    qv::platform::UseSafeLibrarySearch();  // as the programs start
    if (argc == 2 && std::strcmp(argv[1], "--folder") == 0) {
        std::printf("folder: %s\n", qv::platform::ProgramDirectory().c_str());
        return kLoaded;
    }
    const qv::Expected<std::shared_ptr<qv::LibraryDriver>> driver = qv::LoadDriverLibrary("");
    if (!driver) {
        std::printf("not loaded: %s\n", driver.failure().text.c_str());
        return kNotLoaded;
    }
    const qv::ErrorReporter reporter = [](const std::string& message) {
        std::printf("reported: %s\n", message.c_str());
    };
    const std::vector<std::string> names = qv::ListModules(**driver, reporter).Descriptions();
    std::printf("loaded: %s\n", names.empty() ? "" : names[0].c_str());
    return kLoaded;
}
