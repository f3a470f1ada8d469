// Where a device is plugged in, as the kernel names the USB port in sysfs:
// BUS-PORT[.PORT...], the bus number and the port numbers from the root hub
// down ("1-1.2": bus 1, port 1 of the root hub, port 2 of the hub there).
// A channel of a chip with several is that path, ":" and its letter
// ("1-1.2:A"); the one channel of a single-channel chip is the path alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::usb {

// "1-1.2"; empty when no port number is known.
std::string PortPath(std::uint8_t bus, const std::vector<std::uint8_t>& ports);

// The channel's port path: "1-1.2:A" for interface 0 of a device with
// several channels, "1-1.2" for a device with one; empty when the device's
// path is.
std::string ChannelPortPath(std::uint8_t bus, const std::vector<std::uint8_t>& ports, int channels,
                            int interface);

}  // namespace qv::usb
