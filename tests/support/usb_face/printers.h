// How the driver's values read in test failure messages.
#pragma once

#include <cstdio>
#include <ostream>

#include "protocol.h"

namespace qv::usb {

// A control request as "40 0B 0200 0001": type, request, wValue, wIndex.
inline void PrintTo(const ControlRequest& q, std::ostream* os) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X %02X %04X %04X", q.request_type, q.request, q.value,
                  q.index);
    *os << text;
}

}  // namespace qv::usb
