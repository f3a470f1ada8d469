// The list of attached modules for the selection, and the opening of one
// module by its description with the matching close at the end of a run.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "session.h"

namespace qv {

constexpr std::size_t kMaxDeviceNames = 20;
using DeviceNameList = std::array<std::string, kMaxDeviceNames>;

// Fills names from the first entry upwards with the non-empty descriptions of
// the attached modules, in the driver's order, at most 20. The caller clears
// the list first; on a failed count it is left as it was. Clears the
// session's DeviceIsOpen without closing anything.
void ListDeviceNames(Session& session, DeviceNameList& names);

// Opens the first module, in the driver's order, whose description equals
// wanted exactly. True when the driver opened it.
bool OpenDeviceByName(Session& session, const std::string& wanted);

// Opens the module whose serial number equals `serial` exactly, the same way
// as OpenDeviceByName does by description. True when the driver opened it.
bool OpenDeviceBySerial(Session& session, const std::string& serial);

// Closes the module if the session's run opened it, and clears the mark.
void CloseDeviceIfOpen(Session& session);

}  // namespace qv
