// The transport over libusb-1.0: the only code that talks to libusb.
#pragma once

#include <memory>

#include "transport.h"

namespace qv::usb {

// A transport with its own libusb context. When libusb cannot start (no USB
// here at all), the transport says why in Unavailable() and its Enumerate
// fails.
std::shared_ptr<Transport> MakeLibusbTransport();

}  // namespace qv::usb
