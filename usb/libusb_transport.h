// The transport over libusb-1.0: the only code that talks to libusb.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "transport.h"

namespace qv::usb {

// Starts a thread that runs `body`, as std::thread does; when the system
// gives no thread it throws as std::thread does (std::system_error).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// A transport with its own libusb context. When libusb cannot start (no USB
// here at all), the transport says why in Unavailable() and its Enumerate
// fails. Each opened connection's event thread is started by
// `start_thread`; null: std::thread itself.
std::shared_ptr<Transport> MakeLibusbTransport(ThreadStarter start_thread = nullptr);

}  // namespace qv::usb
