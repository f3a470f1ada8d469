/*
 * Builds a device's port name and, from it, a channel's, by joining text and numbers; no USB
 * access is made here.
 */
#include "port_path.h"

#include "protocol.h"

namespace qv::usb {

std::string PortPath(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
    if (ports.empty())
        return {};
    std::string path = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i)
        path += (i ? "." : "") + std::to_string(ports[i]);
    return path;
}

std::string ChannelPortPath(std::uint8_t bus, const std::vector<std::uint8_t>& ports, int channels,
                            int interface) {
    std::string path = PortPath(bus, ports);
    // An empty path must stay empty, without a channel suffix.
    if (path.empty() || channels <= 1)
        return path;
    return path + ":" + ChannelLetter(interface);
}

}  // namespace qv::usb
