// Which modules a run works on. A person names a module by its description
// (-d) or its serial number (-s); the driver opens the first module that has
// the name, so a name counts only when it is the module's own: a description
// or a serial number that two attached modules share is refused, a module is
// never named twice, and two modules that share both are said to be
// indistinguishable. Every message quotes what the driver or the person gave
// through PrintableStart (printable.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules.h"

namespace qv::app {

// The attached modules as the device layer lists them (ListModules), and a
// module as a person names it.
using qv::AttachedModule;
using qv::AttachedModules;
using qv::ModuleName;

// The most descriptions a list of modules shows (the window's drop-down, the
// command line's list); the others are counted in a note.
constexpr std::size_t kMaxDeviceNames = 20;

struct ModuleChoice {
    enum class Result {
        Chosen,  // `chosen` holds the modules to work on
        // No choice can be made from what was given: several modules and no
        // name, a name two modules share, one module named twice.
        Refused,
        // Nothing to choose: the list failed, no module is attached, or none
        // has the name given.
        NotFound,
    };
    Result result = Result::NotFound;
    // Each module once, by a name that is its own, in the order named (for
    // `all`, the driver's order).
    std::vector<ModuleName> chosen;
    // The same modules as the driver listed them, one for each of `chosen`.
    std::vector<AttachedModule> modules;
    std::string error;          // Refused, NotFound: one message
    bool showAttached = false;  // the attached modules should be shown after it
    // `all`: the attached modules that cannot be told apart and are left
    // out, in one note (empty when none is). The others are still chosen.
    std::string leftOut;
};

// The modules `named` (-d, -s and -p, in order), or with `all` every
// attached module that has a name of its own (its description, else its
// serial number, else, with a driver that knows them, its port path), or
// with neither the single attached module. A port path named with a driver
// that does not know ports is Refused.
ModuleChoice ChooseModules(const AttachedModules& attached, const std::vector<ModuleName>& named,
                           bool all);

// The attached modules for a person who must choose: "Attached modules:"
// and one line for each readable description (the first twenty, with the
// serial number where two share a description) in `lines`; in `notes` the
// modules without a readable description and those past the twentieth.
struct AttachedModulesText {
    std::vector<std::string> lines;
    std::vector<std::string> notes;
};
AttachedModulesText DescribeAttached(const AttachedModules& attached);

// The note on modules past the twentieth description, or empty.
std::string TruncationNote(const AttachedModules& attached);

}  // namespace qv::app
