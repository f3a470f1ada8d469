// The attached modules and the open of one of them: the only code that walks
// a driver's list of modules, and the one place that says a module is not
// attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "driver.h"
#include "failure.h"
#include "reporter.h"

namespace qv {

// The longest description or serial number a module has, as the driver lists
// it (the driver writes it with its NUL into a 64-byte buffer); a longer name
// is cut to this.
constexpr std::size_t kMaxDescriptionLength = 63;

// One attached module as the driver lists it.
struct AttachedModule {
    std::uint32_t index = 0;
    bool described = false;  // its description could be read and is not empty
    std::string description;
    bool hasSerial = false;  // its serial number could be read and is not empty
    std::string serial;
    // Where the driver knows them (Driver::KnowsPorts): the USB port path it
    // is plugged into, its chip ("2232H") and its channel's letter; empty (0)
    // when not known.
    std::string port;
    std::string chip;
    char channel = 0;
};

struct AttachedModules {
    bool listed = false;      // the driver counted the modules
    std::uint32_t count = 0;  // modules the driver counted
    std::vector<AttachedModule> modules;
    // The driver says where modules are plugged in.
    bool portsKnown = false;

    // The readable descriptions, in the driver's order.
    std::vector<std::string> Descriptions() const;
    int CountDescribed(const std::string& description) const;
    int CountSerial(const std::string& serial) const;
    int CountPort(const std::string& port) const;
};

// Every attached module with its description and serial number (and, with a
// driver that knows them, its port, chip and channel), in the driver's order.
// A failed count is reported through `reporter` ("GetFTDeviceCount - ...");
// lookups that fail are silent and leave that module's names empty.
AttachedModules ListModules(Driver& driver, const ErrorReporter& reporter);

// A module as a person names it.
struct ModuleName {
    std::string text;
    bool bySerial = false;  // its serial number rather than its description
    bool byPort = false;    // the USB port path it is plugged into
};

// Opens the module `name` names, looked for afresh among the listed modules:
//  - by description, the first module in the driver's order whose
//    description equals it exactly (a listed description is never longer
//    than kMaxDescriptionLength, so a longer name finds none), walking the
//    list as the driver gives it: a failed lookup of the last module ends
//    the walk with none found (and with no module attached, only an empty
//    name is opened, as it stands);
//  - by serial number or by port path, a listed module that has it.
// Then a first receive-queue query, whose failure is reported but does not
// keep the module from being open. Failures: kind Module with "no attached
// module is described \"NAME\"" (or "... has the serial number", "... is
// plugged into the USB port") when none has the name (not reported: the
// caller says it); kind Driver with the reported message when the count or
// the open failed. Without a driver, kind Driver and no call at all.
Expected<Device> OpenModule(const std::shared_ptr<Driver>& driver, const ModuleName& name,
                            ErrorReporter reporter);

// Opens the module `listed` (as ListModules gave it when the person's choice
// was made) by the name it was chosen by, `name`, and only that module: the
// attached modules may have changed since (a module plugged in, another one
// with the same description in its place). Right before the open the modules
// are listed afresh (the open goes by that listing: the list is not walked
// again), and right after it once more: the module the name opens
// must be the one listed (its description, serial number and port, where the
// driver knows ports), and the only attached module with that name.
// Otherwise kind Module with a sentence that says which module the name
// names now; a module found the wrong one after its open is closed again. A
// listing that shows no module with the name (an open module whose names the
// driver cannot read) does not refuse it. Else as OpenModule above.
Expected<Device> OpenModule(const std::shared_ptr<Driver>& driver, const ModuleName& name,
                            const AttachedModule& listed, ErrorReporter reporter);

// The sentence OpenModule fails with when no attached module has the name.
std::string NotAttachedText(const ModuleName& name);

}  // namespace qv
