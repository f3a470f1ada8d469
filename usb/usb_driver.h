// The project's own USB driver: the nine driver calls over libusb-1.0, for
// the modules' two-channel, four-channel and single-channel chips.
//
// Built in (linked into a program), as many instances as wanted, each over a
// transport of its own:
//     auto usb = std::make_shared<qv::usb::UsbDriver>();   // libusb-1.0
//     usb->AddDeviceIds({{0x1234, 0x5678}});                 // optional: more modules
// As a driver library, libquorvane-usb.so exports the nine calls under their
// driver names with C linkage, over one instance, and the optional entry
// points quorvane_device_port and quorvane_wait_for_io.
//
// What it lists: every channel of every attached device with a known vendor
// and product id (the chips' defaults, those in the environment variable
// QUORVANE_USB_IDS, "VID:PID[,VID:PID...]" in hexadecimal, and those given to
// AddDeviceIds). A device that cannot be opened to read its strings is left
// out, and LastListing() says why (a missing permission, a device held by
// another program); each such line also goes, once for the driver's life, to
// the sink given to SayWith (the driver library's prints it on stderr
// unless the program takes the lines through quorvane_listing_line). A
// listing that cannot be made at all (USB unusable) fails the count.
// Channels without an MPSSE engine (channel B of a 2232D, channels C and D of
// a 4232H) cannot configure an FPGA: they are not listed, FT_OpenEx does not
// find them (status 2, device not found) and nothing is ever sent to them;
// LastListing() names them, so a program can say why.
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

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "protocol.h"
#include "transport.h"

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

// What a listing left out (driver.h).
using qv::ChannelNames;
using qv::ChannelWithoutMpsse;
using qv::ListingReport;
using qv::SkippedDevice;

class UsbDriver final : public Driver {
  public:
    // Over `transport`; null: libusb-1.0. Handles open when it goes are
    // closed as Close closes them.
    explicit UsbDriver(std::shared_ptr<Transport> transport = nullptr);
    ~UsbDriver() override;
    UsbDriver(const UsbDriver&) = delete;
    UsbDriver& operator=(const UsbDriver&) = delete;

    QV_DRIVER_OVERRIDES()
    // Where each listed channel is plugged in.
    bool KnowsPorts() const override { return true; }
    DriverStatus DevicePort(DriverDword index, DriverPortInfo* info) override;
    // Until the receive queue holds bytes or an OUT transfer ended.
    bool CanWait() const override { return true; }
    DriverStatus WaitForIo(DriverHandle handle, DriverDword timeoutMs,
                           DriverDword* events) override;
    // What the latest ListDevices or OpenEx found missing.
    ListingReport LastListing() const override;
    // A channel another program holds, one the kernel's USB serial driver
    // keeps, one without permission.
    std::string WhyNotOpened(const std::string& name, DriverDword flags) const override;

    // More vendor and product id pairs to list, for modules with their own
    // ids; adds to those already known.
    void AddDeviceIds(const std::vector<DeviceId>& ids);
    // Where the lines of the listing reports go as they come up (a device
    // left out and why, USB unusable, a setting ignored): each once for the
    // driver's life, from the first listing made while the sink is there.
    // None by default.
    void SayWith(std::function<void(const std::string& line)> say);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace qv::usb
