// Loads the default driver library the way the programs do and says what it
// got: "loaded: <first module's description>" (exit 0), or "not loaded:
// <reason>" (exit 1). The loader test runs it from folders it lays out.
#include <cstdio>
#include <string>

#include "device_list.h"
#include "driver_loader.h"
#include "reporter.h"

namespace {
constexpr int kLoaded = 0;
constexpr int kNotLoaded = 1;
}  // namespace

int main() {
    qv::SetErrorReporter([](const std::string& message) {
        std::printf("reported: %s\n", message.c_str());
    });
    std::string error;
    if (!qv::LoadDriver("", &error)) {
        std::printf("not loaded: %s\n", error.c_str());
        return kNotLoaded;
    }
    qv::DeviceNameList names;
    qv::ListDeviceNames(names);
    std::printf("loaded: %s\n", names[0].c_str());
    qv::UnloadDriver();
    return kLoaded;
}
