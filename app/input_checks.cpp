#include "input_checks.h"

#include "config_file.h"

#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace qv::app {
namespace {

#if defined(__linux__)
// File systems whose files the kernel makes up as they are read: their size
// is 0 or a page, whatever they hold.
bool OnPseudoFileSystem(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x9fa0UL:      // proc
        case 0x62656572UL:  // sysfs
        case 0x64626720UL:  // debugfs
        case 0x74726163UL:  // tracefs
        case 0x73636673UL:  // securityfs
        case 0x62656570UL:  // configfs
            return true;
        default:
            return false;
    }
}
#else
bool OnPseudoFileSystem(const std::string&) {
    return false;
}
#endif

}  // namespace

Expected<void> CheckConfigurationFile(const std::string& path) {
    if (Expected<void> usable = CheckConfigurationFileAt(path, false); !usable)
        return usable;
    // Before the size: a file under /proc reads as empty, which it is not.
    if (OnPseudoFileSystem(path))
        return Failure::Input(
            "Cannot use configuration file \"" + path +
            "\": it is not a regular file of known size (the kernel makes up its contents as "
            "it is read)");
    return CheckConfigurationFileAt(path, true);
}

Expected<void> CheckFileToSend(const std::string& path) {
    return CheckConfigurationFileAt(path, true);
}

}  // namespace qv::app
