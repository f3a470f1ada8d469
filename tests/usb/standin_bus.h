// A stand-in for libusb-1.0 (standin_bus.cpp) with one module on its bus, a
// 232H, so the real libusb transport, compiled against it, lists, opens,
// claims and closes without a bus. It counts what the transport asks of it.
#pragma once

#include <cstdint>

namespace qv::usb::standin {

// The module on the stand-in bus.
constexpr const char* kProduct = "Stand-in Board";
constexpr const char* kSerial = "SB0001";

struct BusCounts {
    int opens = 0;        // libusb_open of the module
    int closes = 0;       // libusb_close
    int claims = 0;       // libusb_claim_interface that worked
    int releases = 0;     // libusb_release_interface of a claimed interface
    int allocated = 0;    // libusb_alloc_transfer
    int freed = 0;        // libusb_free_transfer
    int submitted = 0;    // libusb_submit_transfer
    int handed_back = 0;  // transfers whose callback the event handling ran
};

// What has been asked so far.
BusCounts Counts();
// Zeroes the counts; every device handle must be closed by then.
void ResetCounts();

}  // namespace qv::usb::standin
