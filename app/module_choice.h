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

#include "session.h"

namespace qv::app {

// One attached module as the driver lists it.
struct AttachedModule {
    std::uint32_t index = 0;
    bool described = false;  // its description could be read and is not empty
    std::string description;
    bool hasSerial = false;  // its serial number could be read and is not empty
    std::string serial;
    // Where the driver knows them (driver_port.h): the USB port path it is
    // plugged into, its chip ("2232H") and its channel's letter; empty (0)
    // when not known.
    std::string port;
    std::string chip;
    char channel = 0;
};

struct AttachedModules {
    bool listed = false;      // the driver counted the modules
    std::uint32_t count = 0;  // modules the driver counted
    std::vector<AttachedModule> modules;
    // The driver says where modules are plugged in (driver_port.h).
    bool portsKnown = false;

    // The readable descriptions, in the driver's order.
    std::vector<std::string> Descriptions() const;
    int CountDescribed(const std::string& description) const;
    int CountSerial(const std::string& serial) const;
    int CountPort(const std::string& port) const;
};

// Every attached module with its description and serial number, past the
// window's twenty too. Failed calls are reported through the session.
AttachedModules ListAttachedModules(Session& session);

// A module as a person names it.
struct ModuleName {
    std::string text;
    bool bySerial = false;  // -s SERIAL rather than -d DESCRIPTION
    bool byPort = false;    // -p PORT: the USB port path it is plugged into
};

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
