// The nine driver calls of the USB driver, shared by the in-process table
// (DriverEntryPoints) and the exported library.
#pragma once

#include "driver_api.h"

namespace qv::usb::detail {

QV_DECLARE_DRIVER_CALLS()

}  // namespace qv::usb::detail
