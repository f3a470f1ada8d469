// The project's own USB driver: the nine driver calls over libusb-1.0, for
// the modules' two-channel, four-channel and single-channel chips.
//
// Built in (linked into a program):
//     qv::usb::AddDeviceIds({{0x1234, 0x5678}});   // optional: more modules
//     Driver d = Driver::FromTable(qv::usb::DriverEntryPoints(), "built-in USB driver");
//     d.wait_for_io = qv::usb::WaitEntryPoint();       // optional: waits instead of polls
// As a driver library, libquorvane-usb.so exports the nine calls under their
// driver names with C linkage.
//
// What it lists: every channel of every attached device with a known vendor
// and product id (the chips' defaults, those in the environment variable
// QUORVANE_USB_IDS, "VID:PID[,VID:PID...]" in hexadecimal, and those given to
// AddDeviceIds). A device that cannot be opened to read its strings is left
// out, with one line on stderr per device and reason (a missing permission,
// a device held by another program); LastListingReport() tells the same.
// Channels without an MPSSE engine (channel B of a 2232D, channels C and D of
// a 4232H) cannot configure an FPGA: they are not listed, FT_OpenEx does not
// find them (status 2, device not found) and nothing is ever sent to them;
// LastListingReport() names them, so a program can say why.
//
// Timing: FT_Read waits at most kReadTimeoutMs for the bytes asked for and
// then returns what there is. FT_Write hands its bytes to bulk OUT transfers
// of up to 16 KiB queued behind those still out (at most kMaxBytesInFlight
// bytes out at once) and returns: the chip takes them only as fast as its
// engine works through them, and the queued transfers keep its buffer full
// whenever the program comes back. A transfer's time limit is kWriteTimeoutMs
// plus the time the bytes ahead of it and its own take at the slowest DCLK a
// run uses; one that ends on it having taken some bytes, with nothing queued
// behind it, is followed by one for the rest. A transfer that fails (status
// 4, I/O error) or takes nothing within its limit (status 10, failed to
// write) makes the next FT_Write, FT_GetQueueStatus or FT_Read on the handle
// fail with that status, and nothing more is sent; when it happened during
// the FT_Write itself, `written` counts exactly the bytes the chip took of
// it. FT_Close cancels the transfers still out: a program that needs every
// byte at the chip first waits for it with the optional wait (driver_wait.h:
// kDriverWaitAllSent).
// A device unplugged while open makes every later call on it fail with
// status 4 (I/O error), at once.
#pragma once

#include <string>
#include <vector>

#include "driver_api.h"
#include "driver_wait.h"
#include "protocol.h"

namespace qv::usb {

constexpr DriverStatus kStatusInsufficientResources = 5;
constexpr DriverStatus kStatusInvalidBaudRate = 7;

constexpr DriverDword kOpenBySerialNumber = 0x00000001u;

constexpr unsigned kReadTimeoutMs = 300;      // FT_Read: longest wait for the bytes asked for
constexpr unsigned kWriteTimeoutMs = 1000;    // FT_Write: longest time without a byte taken
constexpr unsigned kControlTimeoutMs = 1000;  // each control request
constexpr unsigned kCloseTimeoutMs = 1000;    // FT_Close: stopping the receive side
// A by-index listing right after a count reuses the devices the count found
// (so indexes stay consistent) when the count is at most this old.
constexpr unsigned kListingReuseMs = 1000;

// FT_Write hands its bytes to bulk OUT transfers and returns while they are
// on their way, with at most this many bytes out at once: 96 KiB is 26 ms of
// data at 30 MHz DCLK and 131 ms at 6 MHz, many times the longest a busy
// machine keeps a program from running, so the chip's buffer (384 bytes to
// 4 KiB, under 300 us at 30 MHz) never runs dry while the program is late;
// and the streamed run's three writes of about 24 KiB awaiting their
// answers are all out at once.
constexpr std::size_t kMaxBytesInFlight = 96 * 1024;

// The nine calls, for installing into the device layer in-process.
DriverTable DriverEntryPoints();
// The optional wait beside them (driver_wait.h): until the receive queue
// holds bytes or an OUT transfer ended.
DriverWait_fn WaitEntryPoint();

// The optional entry point that says where each listed channel is plugged in
// (quorvane_device_port, driver_port.h), for Driver::WithEntryPoint.
void* PortEntryPoint();

// More vendor and product id pairs to list, for modules with their own ids.
// Adds to those already known; stays for the life of the process.
void AddDeviceIds(const std::vector<DeviceId>& ids);

// A device the latest listing left out, and why.
struct SkippedDevice {
    std::string location;  // "BUS:ADDR", as in "001:004"
    std::string reason;    // e.g. "no permission to open USB device 001:004; see the README's Real
                           // modules section"
};

// A channel's names as the listing gives them.
struct ChannelNames {
    char channel = 'A';       // its letter
    std::string description;  // "Board A"
    std::string serial;       // "FT12AB34A"
};

// A channel left out because it has no MPSSE engine.
struct ChannelWithoutMpsse {
    ChannelNames names;
    std::string chip;      // "2232D", "4232H"
    std::string location;  // the device's "BUS:ADDR"
    // The same device's channels that have an MPSSE engine.
    std::vector<ChannelNames> with_mpsse;
    std::string port;  // its port path (port_path.h); empty when not known
};

struct ListingReport {
    // Why USB could not be used at all (empty when it could); the listing is
    // then empty.
    std::string usb_unavailable;
    std::vector<SkippedDevice> skipped;
    std::vector<ChannelWithoutMpsse> without_mpsse;
};

// What the latest FT_ListDevices or FT_OpenEx found missing.
ListingReport LastListingReport();

// The channel without an MPSSE engine that `name` names (a description, or
// a serial number when `by_serial`), matched as FT_OpenEx matches names (a
// name cut to the listed length matches too); null when none.
const ChannelWithoutMpsse* FindChannelWithoutMpsse(const ListingReport& report,
                                                   const std::string& name, bool by_serial);

}  // namespace qv::usb
