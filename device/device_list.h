// The list of attached modules for the selection, and the opening of one
// module by its description with the matching close at the end of a run.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace qv {

constexpr std::size_t kMaxDeviceNames = 20;
using DeviceNameList = std::array<std::string, kMaxDeviceNames>;

// True while the current run must close the module.
extern bool DeviceIsOpen;

// Fills names from the first entry upwards with the non-empty descriptions of
// the attached modules, in the driver's order, at most 20. The caller clears
// the list first; on a failed count it is left as it was. Clears DeviceIsOpen
// without closing anything.
void ListDeviceNames(DeviceNameList& names);

// Opens the first module, in the driver's order, whose description equals
// wanted exactly. True when the driver opened it.
bool OpenDeviceByName(const std::string& wanted);

// Closes the module if this run opened it, and clears the mark.
void CloseDeviceIfOpen();

}  // namespace qv
